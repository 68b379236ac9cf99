# Sourced by scripts/run-suites, scripts/demo and tests/e2e/run-e2e: one
# virtual display, one Wine environment, one prefix set up the same way, and
# the screenshot helper. Needs $root (the checkout) set by the caller.

# Quiet Wine in the build tree's prefix; no offers to install Mono or Gecko.
wine_environment() {
  export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

# start_display NUMBER LOG: Xvfb on :NUMBER, or the first free display above it
# (another checkout's run may hold NUMBER), waited for; sets DISPLAY and xvfb_pid.
start_display() {
  local number=$1
  while [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
  export DISPLAY=:$number
  Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >"$2" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
}

# The prefix made (once) and set as every run here needs it.
prepare_prefix() {
  mkdir -p "$WINEPREFIX"
  # One Wine server for the whole run, kept until stop_wine_session, started
  # before any Wine program (a server started by a program ends with the
  # last one, and `wineserver -p` does not change a running server): a
  # server that ends and starts again between two programs fails a program
  # that starts at that moment, and one started later by a test would hand
  # its output pipe to the server's own programs (the desktop), so that
  # whoever reads that pipe would wait for ever. A server of this prefix
  # left from before (in another network, or showing the windows on
  # another display) goes first.
  wineserver -k 2>/dev/null || true
  if ! wineserver -p </dev/null >/dev/null 2>&1; then
    echo "wine-session: the Wine server of $WINEPREFIX could not be started to last the run" >&2
    return 1
  fi
  wineboot -i >/dev/null 2>&1 || true
  # No window manager runs on the virtual display: unmanaged windows hide at
  # once instead of waiting for one.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
  # Wine's own desktop window draws the title bars for the screenshots.
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1 || true
  # A program of the run's own, waiting for input that never comes, keeps the
  # desktop (its explorer process) from closing between two tests: a test
  # that started it again would hand it its output, and the test's reader
  # would wait until the desktop closed.
  local hold=$WINEPREFIX/hold.fifo
  rm -f "$hold" && mkfifo "$hold"
  sleep infinity </dev/null >"$hold" 2>/dev/null &
  hold_pid=$!
  wine cmd.exe <"$hold" >/dev/null 2>&1 &
}

stop_wine_session() {
  [ -z "${hold_pid:-}" ] || kill "$hold_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [ -z "${xvfb_pid:-}" ] || kill "$xvfb_pid" 2>/dev/null || true
}

# screenshot DRIVER OUT.png: the screen around the program's main window (and
# the windows over it), through the driver DRIVER (a command prefix).
screenshot() {
  local rect x y w h tmp
  rect=$($1 rect main | tr -d '\r') || return 0
  read -r x y w h <<<"$rect"
  tmp=$(mktemp --suffix=.png)
  import -window root "$tmp" 2>/dev/null || { rm -f "$tmp"; return 0; }
  convert "$tmp" -crop "$((w + 24))x$((h + 24))+$((x - 12))+$((y - 12))" +repage "$2"
  rm -f "$tmp"
}

# settings_file DIR ADDRESS: the program's settings file in DIR, holding ADDRESS.
settings_file() {
  local IFS=.
  set -- "$1" $2
  printf '[NETWORK]\r\nADDR0=%s\r\nADDR1=%s\r\nADDR2=%s\r\nADDR3=%s\r\n' "$2" "$3" "$4" "$5" >"$1/TAVOLoadwright.ini"
}
