#!/usr/bin/env bash
# Builds the Debian package from an existing build folder, installs it and checks what it
# installed: the program answers --version, the desktop entry and the systemd units validate
# (the station's system unit also for its sandbox), and the installed program keeps its files
# in the user's XDG folders.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

rm -f "$build"/quorvi_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/quorvi_*.deb)
echo "package: $deb"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --reinstall "./$deb" >/dev/null

/usr/bin/quorvi --version
/usr/bin/quorvi --help >/dev/null
desktop-file-validate /usr/share/applications/quorvi.desktop
runtime=$(mktemp -d)
XDG_RUNTIME_DIR="$runtime" systemd-analyze verify --user /usr/lib/systemd/user/quorvi.service
# The template checked as the instance for one folder.
units=$(mktemp -d)
cp /usr/lib/systemd/user/quorvi@.service "$units/quorvi@srv-canal1.service"
XDG_RUNTIME_DIR="$runtime" systemd-analyze verify --user "$units/quorvi@srv-canal1.service"
grep -qx 'ExecStart=/usr/bin/quorvi --pasta %f' "$units/quorvi@srv-canal1.service"
# The station without a window: a system unit of the user the package made, sandboxed.
getent passwd quorvi >/dev/null || { echo "the package did not make the user quorvi"; exit 1; }
cp /usr/lib/systemd/system/quorvi-estacao@.service "$units/quorvi-estacao@srv-canal1.service"
systemd-analyze verify "$units/quorvi-estacao@srv-canal1.service"
grep -qx 'ExecStart=/usr/bin/quorvi --servico --pasta %f' "$units/quorvi-estacao@srv-canal1.service"
# The threshold is in tenths of the printed level: 30 fails anything above 3.0 ("OK" ends there).
systemd-analyze security --offline=yes --threshold=30 "$units/quorvi-estacao@srv-canal1.service" \
  | tail -n 1

# The web service: its units, and the installed program serving a first administrator's login.
/usr/bin/quorvi-web --version
XDG_RUNTIME_DIR="$runtime" systemd-analyze verify --user /usr/lib/systemd/user/quorvi-web.service
cp /usr/lib/systemd/user/quorvi-web@.service "$units/quorvi-web@srv-canal1.service"
XDG_RUNTIME_DIR="$runtime" systemd-analyze verify --user "$units/quorvi-web@srv-canal1.service"
grep -qx 'ExecStart=/usr/bin/quorvi-web --pasta %f' "$units/quorvi-web@srv-canal1.service"
web=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "senha do pacote 1" | /usr/bin/quorvi-web --pasta "$web" --criar-admin admin >/dev/null
/usr/bin/quorvi-web --pasta "$web" --porta "$port" 2>/dev/null &
webpid=$!
for _ in $(seq 50); do
  if curl -sf -o /dev/null "http://127.0.0.1:$port/"; then break; fi
  sleep 0.1
done
answer=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"nome":"admin","senha":"senha do pacote 1"}' "http://127.0.0.1:$port/api/entrar")
kill "$webpid"
wait "$webpid" || true
case "$answer" in
  *'"usuario":"admin"'*) ;;
  *) echo "installed quorvi-web did not log in: $answer"; exit 1 ;;
esac
rm -rf "$web"

# Started as installed, for a few seconds, by a user with an empty home.
home=$(mktemp -d)
HOME="$home" XDG_CONFIG_HOME="" XDG_DATA_HOME="" XDG_RUNTIME_DIR="$runtime" \
  xvfb-run -a -s "-screen 0 1280x1024x24" \
  sh -c 'timeout --preserve-status -s TERM 8 /usr/bin/quorvi; echo $? > "$HOME/status"'
# Still running when asked to stop, then ended cleanly.
if [ "$(cat "$home/status")" != 0 ]; then echo "installed program did not end cleanly"; exit 1; fi
for f in .config/quorvi/system.ini .local/share/quorvi/data.db; do
  if [ ! -f "$home/$f" ]; then echo "installed program did not create ~/$f"; exit 1; fi
done
rm -rf "$home" "$runtime" "$units"
echo "package installed and checked"
