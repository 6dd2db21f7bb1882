/* libulmik-client: calls to the ulmik privileged helper.
 *
 * Two ways in:
 *
 * - Through the installed client (every ordinary program, a GUI included):
 *   ulmik_client_ping(), ulmik_client_run(), ulmik_client_run_with_input()
 *   start the setgid ulmik-helper-client for each call and read its reply.
 *   The calling process never holds the client group.
 *
 * - In-process (only for a program that is itself installed as the client
 *   is: signed, root's, setgid to the client group): ulmik_client_connect()
 *   opens the connection (the caller raises its group around this call
 *   alone), then ulmik_client_ping_on() or ulmik_client_run_on() makes one
 *   call over it. The library never changes the process's ids.
 *
 * Every function returns ULMIK_CLIENT_OK (0) or an error code, and fills
 * `error` (when not NULL) with the code and a message for the user. A reply
 * is owned by the caller until ulmik_client_reply_free(). The functions are
 * safe to call from several threads at once, each with its own reply. */
#ifndef ULMIK_CLIENT_H
#define ULMIK_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULMIK_CLIENT_EXPORT __attribute__((visibility("default")))

typedef enum ulmik_client_error_code {
  ULMIK_CLIENT_OK = 0,
  /* No socket, or nothing listening on it. */
  ULMIK_CLIENT_HELPER_NOT_RUNNING = 1,
  /* The helper closed the connection without a reply: this program (or the
   * installed client) was not admitted. The helper's journal says why. Also
   * when the helper is busy: all of its connections taken, or its queue of
   * connections waiting to be accepted full for the whole connect timeout
   * (10 seconds). */
  ULMIK_CLIENT_NOT_ADMITTED = 2,
  /* No reply within the call timeout (300 seconds). */
  ULMIK_CLIENT_NO_REPLY_IN_TIME = 3,
  /* The socket exists but may not be used (permissions). */
  ULMIK_CLIENT_NO_PERMISSION = 4,
  /* The installed client could not be started, or stopped before it
   * connected (it says why: not installed setgid, a nosuid mount, ...). */
  ULMIK_CLIENT_CLIENT_FAILED = 5,
  /* A reply that could not be read, or any other failure of the call. */
  ULMIK_CLIENT_CALL_FAILED = 6,
  /* An argument the call cannot carry: a NULL path, input over 64 MiB, or a
   * path or argument that is no D-Bus string (not valid UTF-8, or holding a
   * Unicode noncharacter, which sd-bus refuses too); the message names the
   * word: "argument 2 is not valid UTF-8: D-Bus strings must be". Refused
   * before anything is started or sent. */
  ULMIK_CLIENT_INVALID_ARGUMENT = 7,
  ULMIK_CLIENT_OUT_OF_MEMORY = 8
} ulmik_client_error_code;

typedef struct ulmik_client_error {
  ulmik_client_error_code code;
  char message[512]; /* NUL-terminated, for the user */
} ulmik_client_error;

/* How the helper answered a run. ULMIK_MARKER_NONE: the tool ran and
 * `status` is its exit status (or the number of the signal that ended it:
 * the reply does not tell the two apart). Any other marker: a refusal or
 * failure, with status -1 and empty output. */
typedef enum ulmik_marker {
  ULMIK_MARKER_NONE = 0,
  ULMIK_MARKER_POLICY_DENIED = 1,
  ULMIK_MARKER_EXECUTABLE_NOT_FOUND = 2,
  ULMIK_MARKER_HELPER_TIMEOUT = 3,
  ULMIK_MARKER_OUTPUT_TOO_LARGE = 4,
  /* The tool could not be started; standard_error holds the reason. */
  ULMIK_MARKER_LAUNCH_FAILED = 5,
  /* The system's polkit policy did not authorize the request's kind of
   * action (or the authority could not be asked); nothing was run. */
  ULMIK_MARKER_NOT_AUTHORIZED = 6
} ulmik_marker;

typedef struct ulmik_client_reply {
  int64_t status;
  ulmik_marker marker;
  unsigned char *standard_output; /* malloc'ed, not NUL-terminated; NULL when empty */
  size_t standard_output_size;
  unsigned char *standard_error;
  size_t standard_error_size;
} ulmik_client_reply;

/* Frees the reply's bytes and empties it; NULL and an emptied reply are fine. */
ULMIK_CLIENT_EXPORT void ulmik_client_reply_free(ulmik_client_reply *reply);

/* The marker's word on the wire ("policy_denied", "not_authorized", ...), or "" for
 * ULMIK_MARKER_NONE and ULMIK_MARKER_LAUNCH_FAILED. */
ULMIK_CLIENT_EXPORT const char *ulmik_marker_name(ulmik_marker marker);
/* One sentence for the user; "" for ULMIK_MARKER_NONE. */
ULMIK_CLIENT_EXPORT const char *ulmik_marker_explanation(ulmik_marker marker);

/* --- Through the installed client ---
 * `client` is the path of ulmik-helper-client; NULL means the installed
 * one (in the libexec directory this library was built for). A call waits
 * for the client's reply and its exit at most 320 seconds (its own connect
 * and call timeouts, and a margin), then kills it and reaps it; the kill goes
 * through a pidfd, so it reaches no other process even when the caller
 * ignores SIGCHLD or reaps every child itself. */
ULMIK_CLIENT_EXPORT const char *ulmik_client_installed_path(void);

ULMIK_CLIENT_EXPORT ulmik_client_error_code ulmik_client_ping(const char *client, ulmik_client_error *error);

/* Runs PATH with `argument_count` arguments (NULL-free, each NUL-terminated). */
ULMIK_CLIENT_EXPORT ulmik_client_error_code ulmik_client_run(const char *client, const char *path,
                                                             const char *const *arguments, size_t argument_count,
                                                             ulmik_client_reply *reply, ulmik_client_error *error);

/* The same with standard input bytes (a passphrase goes here, never among
 * the arguments); at most 64 MiB. */
ULMIK_CLIENT_EXPORT ulmik_client_error_code ulmik_client_run_with_input(const char *client, const char *path,
                                                                        const char *const *arguments,
                                                                        size_t argument_count, const void *input,
                                                                        size_t input_size, ulmik_client_reply *reply,
                                                                        ulmik_client_error *error);

/* --- In-process, for a signed setgid client ---
 * Connects to the helper's socket (NULL: the one this library was built
 * for) and stores the descriptor (close-on-exec) in *connection. Does
 * nothing but socket() and connect() (its wait for room in the helper's
 * queue bounded by 10 seconds: ULMIK_CLIENT_NOT_ADMITTED, "the helper is
 * busy or not responding"; a signal does not end that wait early, also
 * one whose handler has no SA_RESTART), so that the caller can hold its
 * group around this call alone: on failure it only copies fixed texts, the
 * socket path and the errno's English description into error->message
 * (no allocation, no locale, no other system call). */
ULMIK_CLIENT_EXPORT ulmik_client_error_code ulmik_client_connect(const char *socket_path, int *connection,
                                                                 ulmik_client_error *error);

/* One call over a connection from ulmik_client_connect(). The call takes
 * the descriptor over and closes it, whatever the outcome. `input` NULL
 * makes a RunExecutable call, otherwise RunExecutableWithInput. */
ULMIK_CLIENT_EXPORT ulmik_client_error_code ulmik_client_ping_on(int connection, ulmik_client_error *error);
ULMIK_CLIENT_EXPORT ulmik_client_error_code ulmik_client_run_on(int connection, const char *path,
                                                                const char *const *arguments, size_t argument_count,
                                                                const void *input, size_t input_size,
                                                                ulmik_client_reply *reply, ulmik_client_error *error);

#ifdef __cplusplus
}
#endif

#endif /* ULMIK_CLIENT_H */
