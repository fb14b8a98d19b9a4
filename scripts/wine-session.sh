# One wine session for a whole test run. Source from bash:
#   . scripts/wine-session.sh; wine_session_start; ctest ...; wine_session_stop
#
# Wine's service processes inherit the standard error of the first wine program
# of a session. Started from inside a test, they hold ctest's pipes open until
# they exit (seconds per test, or for ever with a persistent server). So the
# server is made persistent and the services are started here, away from ctest.
export WINEPREFIX="${WINEPREFIX:?set WINEPREFIX to the prefix of this build}"
export WINEDEBUG=-all                     # no wine diagnostics on the programs' standard error
export WINEDLLOVERRIDES="winedbg.exe=d"   # a crash ends with status 5, not a random 0 or 5

wine_session_start() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init </dev/null >/dev/null 2>&1   # a new prefix prints notes on stderr
  fi
  wineserver -k >/dev/null 2>&1 || true          # a server of this prefix left by a stopped run
  wineserver -w                                  # ... is gone before the new one starts
  wineserver -p                                  # one persistent server for the whole run
  wine cmd /c exit </dev/null >/dev/null 2>&1    # start the services away from ctest's pipes
}

wine_session_stop() {
  wineserver -k 2>/dev/null || true              # only this prefix's server
  wineserver -w 2>/dev/null || true
}
