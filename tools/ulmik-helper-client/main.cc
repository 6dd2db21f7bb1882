// ulmik-helper-client: the setgid program that connects to the helper with
// the client group and makes one call (ping, or run a tool).
#include "ulmik-helper-client/client.h"

int main(int argc, char** argv) { return ulmik::client::runClient(argc, argv, nullptr); }
