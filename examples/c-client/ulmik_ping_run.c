/* ulmik_ping_run: a client that calls the helper in-process with
 * libulmik-client. It must be installed as the client is (root's, setgid to
 * the client group, mode 2755, signed): see install-signed-client.sh. Like
 * ulmik-helper-client it holds the group only around the connect.
 *
 *   ulmik_ping_run                    ping the helper
 *   ulmik_ping_run PATH [ARG...]      run PATH with its arguments
 *
 * One call per process, over one connection, as ulmik-helper-client makes
 * it. Exit status: the tool's; 255 for a refusal or failure reply; 69 when
 * the helper is not running; 77 when not admitted; 1 otherwise. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <ulmik/client.h>
#include <unistd.h>

static gid_t real_gid;
static gid_t client_gid;

static int exit_status_for(ulmik_client_error_code code) {
  switch (code) {
    case ULMIK_CLIENT_HELPER_NOT_RUNNING:
      return 69;
    case ULMIK_CLIENT_NOT_ADMITTED:
      return 77;
    default:
      return 1;
  }
}

/* Real, effective and saved group as wanted, confirmed; the program stops
 * rather than go on with the group where it should not be. */
static void set_groups(gid_t effective, gid_t saved) {
  gid_t r, e, s;
  if (setresgid(real_gid, effective, saved) != 0 || getresgid(&r, &e, &s) != 0 || r != real_gid || e != effective ||
      s != saved) {
    fputs("ulmik_ping_run: cannot change its group\n", stderr);
    abort();
  }
}

/* The group only around socket() + connect(), then gone for good, before
 * any byte is exchanged. */
static ulmik_client_error_code connect_to_helper(int *connection, ulmik_client_error *error) {
  set_groups(client_gid, client_gid);
  ulmik_client_error_code code = ulmik_client_connect(NULL, connection, error);
  set_groups(real_gid, real_gid);
  return code;
}

static int report(const ulmik_client_error *error) {
  fprintf(stderr, "ulmik_ping_run: %s\n", error->message);
  return exit_status_for(error->code);
}

int main(int argc, char **argv) {
  gid_t saved;
  if (getresgid(&real_gid, &client_gid, &saved) != 0 || real_gid == client_gid) {
    fputs("ulmik_ping_run: not installed setgid to the client group\n", stderr);
    return 1;
  }
  if (clearenv() != 0) {
    return 1;
  }
  set_groups(real_gid, client_gid); /* set aside while the arguments are read */

  int connection = -1;
  ulmik_client_error error;
  if (connect_to_helper(&connection, &error) != ULMIK_CLIENT_OK) {
    return report(&error);
  }
  if (argc < 2) {
    if (ulmik_client_ping_on(connection, &error) != ULMIK_CLIENT_OK) {
      return report(&error);
    }
    puts("ping: the helper answers");
    return 0;
  }

  ulmik_client_reply reply;
  if (ulmik_client_run_on(connection, argv[1], (const char *const *)argv + 2, (size_t)(argc - 2), NULL, 0, &reply,
                          &error) != ULMIK_CLIENT_OK) {
    return report(&error);
  }
  int status;
  if (reply.marker != ULMIK_MARKER_NONE) {
    fprintf(stderr, "ulmik_ping_run: %s: %s\n", ulmik_marker_name(reply.marker),
            ulmik_marker_explanation(reply.marker));
    status = 255;
  } else {
    fwrite(reply.standard_output, 1, reply.standard_output_size, stdout);
    fwrite(reply.standard_error, 1, reply.standard_error_size, stderr);
    status = (int)(reply.status & 0xFF);
  }
  ulmik_client_reply_free(&reply);
  return fflush(stdout) == 0 ? status : 1;
}
