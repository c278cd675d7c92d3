#!/bin/sh
# Runs a command at normal scheduling priority when this process may return to it. The test
# command runs the C++ tests at idle priority beside the browser tests; the window and PDF tests
# wait on a real web engine and X server within limits of their own, so they must not wait for
# CPU the browser tests hold. Where the priority cannot change, the command runs as it is.
chrt --other -p 0 $$ >/dev/null 2>&1 || true
exec "$@"
