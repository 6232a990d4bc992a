/*
 * Hands control to run_daemon() and makes its result the exit status.
 */
#include "daemon/host.h"

int main() { return zerav::run_daemon(); }
