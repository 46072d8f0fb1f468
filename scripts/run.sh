#!/usr/bin/env bash
# The main job: builds, lays out an installation of the product inside a Wine
# prefix, and runs the host program against it the way the toolbar add-on
# loads the library.
#   scripts/run.sh                  the whole main job (below)
#   scripts/run.sh COMMAND...       one host command (TessalyHost --help lists them)
#   scripts/run.sh --keep [COMMAND...]
#                                   lay out the installation once and keep it and
#                                   its service running for later commands
#   scripts/run.sh stop             stop what --keep left running
# Without a command it reports the installation (info), the mode, talks to the
# service, shows the product's resources, sends a mail, switches a setting (and
# restores it) and rates a sample list of URLs directly and through the broker
# against the service's sample files (tools/host/sample/), each twice in one
# process: the second pass is answered from the library's verdict cache.
#
# The prefix is $WINEPREFIX when set, else build/wineprefix; everything below
# uses that one. stdout carries the host's results only (build and set-up go
# to stderr); the exit code is the host command's (the main job's: 0 when every
# step succeeded).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
# An installation kept by --keep: its processes and when it was laid out.
kept_state=$WINEPREFIX/.tessaly-kept

usage() {
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
}

# Stops the service and the short-link server of a kept installation.
stop_kept_processes() {
  [ -f "$kept_state" ] || return 0
  local pid
  scripts/wine-run.sh "$WINEPREFIX/drive_c/Program Files/Corvane/Peltra/UIFramework/TessalyInstall.exe" \
    stop-service KoraService </dev/null >/dev/null 2>&1 || true
  for pid in $(sed -n 's/^pid=//p' "$kept_state"); do kill "$pid" 2>/dev/null || true; done
  rm -f "$kept_state"
}

# True when a kept installation is running and no binary is newer than it.
kept_is_current() {
  [ -f "$kept_state" ] || return 1
  local pid
  for pid in $(sed -n 's/^pid=//p' "$kept_state"); do kill -0 "$pid" 2>/dev/null || return 1; done
  [ -z "$(find build/bin -maxdepth 1 \( -name '*.dll' -o -name '*.exe' \) -newer "$kept_state" -print -quit)" ]
}

keep=0            # leave the installation running at the end
keep_asked=0      # --keep given: lay out (when needed) and keep, run nothing else unless asked
case "${1:-}" in
  -h|--help|help)
    if [ $# -eq 1 ]; then usage; exit 0; fi ;;
  stop)
    if [ $# -ne 1 ]; then echo "run.sh: stop takes no arguments" >&2; exit 1; fi
    stop_kept_processes
    scripts/wine-prefix.sh stop
    exit 0 ;;
  --keep)
    keep=1; keep_asked=1; shift ;;
esac

# Build and set-up chatter goes to stderr.
scripts/install-deps.sh >&2
scripts/configure.sh >&2

product_win='C:\Program Files\Corvane\Peltra'
product=$WINEPREFIX/drive_c/Program\ Files/Corvane/Peltra
platform_win='C:\Program Files\Corvane\Zelkin'
platform=$WINEPREFIX/drive_c/Program\ Files/Corvane/Zelkin
host=$product/UIFramework/TessalyHost.exe

# A kept installation that is still current runs the command at once (its
# wineserver and service are running).
if kept_is_current; then
  if [ $# -gt 0 ]; then exec scripts/wine-run.sh "$host" "$@"; fi
  if [ $keep_asked -eq 1 ]; then exit 0; fi
fi
# One that is out of date (rebuilt binaries, a stopped prefix) is laid out
# again and kept again.
if [ -f "$kept_state" ]; then keep=1; fi
stop_kept_processes

scripts/wine-prefix.sh start >&2
service_started=0 links_pid=''
rating_before='' ie_version_before=''
reg() { scripts/wine-run.sh "$WINEPREFIX/drive_c/windows/system32/reg.exe" "$@" </dev/null >/dev/null; }
# Puts back what the main job changed, then stops what it started (unless kept).
finish() {
  if [ -n "$rating_before" ]; then
    scripts/wine-run.sh "$host" set EnableRating "$rating_before" >/dev/null || true
  fi
  if [ -n "$ie_version_before" ]; then
    if [ "$ie_version_before" = none ]; then
      reg delete 'HKCU\Software\Wine\AppDefaults\iexplore.exe' /v Version /f 2>/dev/null || true
    else
      reg add 'HKCU\Software\Wine\AppDefaults\iexplore.exe' /v Version /t REG_SZ /d "$ie_version_before" /f || true
    fi
  fi
  if [ $keep -eq 0 ]; then
    if [ $service_started -eq 1 ]; then
      scripts/wine-run.sh "$install" stop-service KoraService </dev/null >/dev/null 2>&1 || true
    fi
    # shellcheck disable=SC2086
    kill $links_pid 2>/dev/null || true
    scripts/wine-prefix.sh stop
  fi
}
trap finish EXIT

# The installation: C:\Program Files\Corvane\Peltra with the library in
# UIFramework and the toolbar's components folder (debug log off: no cvdbg.ini),
# and the redirect wrappers the rating looks through in the toolbar folder.
mkdir -p "$product/UIFramework/Toolbar/components"
cp build/bin/Tessaly.dll "$product/UIFramework/"
cp build/bin/CvDbgLog.dll "$product/UIFramework/Toolbar/components/"
cp toolbar/data/redirectrules.ini "$product/UIFramework/Toolbar/"
cp build/bin/TessalyHost.exe build/bin/TessalyBroker.exe build/bin/TessalyBrokerProxy.dll "$product/UIFramework/"

reg add 'HKLM\Software\Corvane\Peltra\Toolbar' /v productpath_key /t REG_SZ /d 'SOFTWARE\Corvane\Peltra' /f
reg add 'HKLM\Software\Corvane\Peltra\Toolbar' /v productpath_name /t REG_SZ /d productPath /f
reg add 'HKLM\SOFTWARE\Corvane\Peltra' /v productPath /t REG_SZ /d "$product_win\\" /f
# Verdicts are kept for 5 minutes: a toolbar rates the same links again and
# again, and a verdict may then be up to 300 s old.
reg add 'HKLM\Software\Corvane\Peltra\Toolbar' /v RatingCacheSeconds /t REG_DWORD /d 300 /f
# The site-rating service's credentials (feedback reports) and the edition
# the product reports with them.
reg add 'HKLM\Software\Corvane\Peltra\Toolbar' /v TB_QN_USER /t REG_SZ /d plemno /f
reg add 'HKLM\Software\Corvane\Peltra\Toolbar' /v TB_QN_PASSWORD /t REG_SZ /d 'kavo@lex' /f
reg add 'HKLM\SOFTWARE\Corvane\Peltra' /v LicenseType /t REG_SZ /d STD /f
# The product's resources: the online help address (with the product ID the
# help site takes), the product line (it picks the product name), product
# texts in L10N, the toolbar's string tables (English and German) and image.
reg add 'HKLM\SOFTWARE\Corvane\Peltra' /v OLHURL /t REG_SZ /d 'https://help.peltra.example/olh' /f
reg add 'HKLM\SOFTWARE\Corvane\Peltra' /v PID /t REG_SZ /d 'PELTRA-IS-1100' /f
reg add 'HKLM\SOFTWARE\Corvane\Peltra' /v PLID /t REG_SZ /d 'CV-PELTRA-IS-1100' /f
cp -r tools/host/sample/product/. "$product/"
# The profile functions read UTF-16 (with its byte-order mark) on Windows and Wine alike.
for table in "$product"/UIFramework/Toolbar/Resources/*/resource.ini; do
  { printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$table"; } >"$table.utf16" && mv "$table.utf16" "$table"
done
# The service platform's installation record and data protection setting.
mkdir -p "$platform/debug"
reg add 'HKLM\Software\Corvane\Zelkin' /v InstallPath /t REG_SZ /d "$platform_win" /f
reg add 'HKLM\Software\Corvane\Zelkin' /v DataProtectionKey /t REG_SZ /d '7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27' /f

# The service platform: its libraries beside the library, the service in
# the platform folder with its data there, installed as the Windows service
# "KoraService" and started by Wine's service manager, as an installation
# does (the client library trusts only the process the service manager runs
# as that service; its log is the platform folder's KoraService.log).
for dll in KoraMsg KoraJson KoraCli KoraLog KoraInstall KoraInstaller; do
  cp build/bin/$dll.dll "$product/UIFramework/"
done
cp build/bin/TessalyInstall.exe "$product/UIFramework/"
install="$product/UIFramework/TessalyInstall.exe"
scripts/wine-run.sh "$install" stop-service KoraService </dev/null >/dev/null 2>&1 || true  # a previous run's
cp build/bin/KoraService.exe build/bin/KoraMsg.dll build/bin/KoraJson.dll build/bin/KoraCli.dll build/bin/KoraLog.dll "$platform/"
# The service's sample ratings and URL-filter settings.
cp tools/host/sample/ratings.ini tools/host/sample/urlfilter.ini "$platform/"
rm -f "$root/build/shortlinks.port"
scripts/wine-run.sh "$platform/KoraService.exe" --uninstall </dev/null >/dev/null 2>&1 || true
scripts/wine-run.sh "$platform/KoraService.exe" --install --data "$platform_win" </dev/null >&2
# A short-link service on 127.0.0.1 for the sample's short link.
python3 tools/host/sample/shortlinks.py </dev/null >"$root/build/shortlinks.port" 2>"$root/build/shortlinks.log" &
links_pid=$!
service_started=1
scripts/wine-run.sh "$install" start-service KoraService </dev/null >&2
for _ in $(seq 100); do [ -s "$root/build/shortlinks.port" ] && break; sleep 0.1; done
port=$(head -1 "$root/build/shortlinks.port")
# Two links of redirect wrappers: Outlook Safe Links around the short link
# (unwrapped, then followed) and Facebook's link to a suspicious page.
printf '%s\r\n' "http://127.0.0.1:$port/promo" \
  'https://www.google.com/url?sa=t&url=https://www.safe.example/news' \
  "https://nam12.safelinks.protection.outlook.com/?url=http%3A%2F%2F127.0.0.1%3A$port%2Fpromo&data=05%7C02%7C&reserved=0" \
  'https://l.facebook.com/l.php?u=https%3A%2F%2Fwww.suspicious.example%2Foffer&h=AT0' \
  'http://ads.blocked.example/banner' 'https://intranet.trusted.example/' \
  'http://www.dangerous.example/' 'http://never-seen.example/' >"$root/build/sample-urls.txt"
printf '%s\r\n' '^http://127\.0\.0\.1:\z/\a+$' '^https?://bit\.ly/\a+$' >"$root/build/sample-shorturls.txt"

# The broker: installed beside the library and registered (its installation
# step); COM starts it for a host in broker mode.
cp build/bin/TessalyBroker.exe build/bin/TessalyBrokerProxy.dll "$product/UIFramework/"
scripts/wine-run.sh "$product/UIFramework/TessalyBroker.exe" /RegServer </dev/null >/dev/null

# The digests of the binaries the product client helper trusts (its
# code-integrity check), recorded as the installer does.
scripts/wine-run.sh "$install" digests \
  "$product_win\UIFramework\Tessaly.dll" "$product_win\UIFramework\KoraCli.dll" </dev/null >/dev/null

if [ $keep -eq 1 ]; then
  # The first call through the broker starts Wine's desktop and COM's RPC
  # service, which live on with the wineserver holding the std handles of
  # the process that started them: started here without any, a later
  # command's pipe (run.sh rate --broker | jq) ends with that command.
  scripts/wine-run.sh "$host" mail 658 '{}' --broker </dev/null >/dev/null 2>&1 || true
  # Later runs find the installation by this file and its processes.
  printf 'pid=%s\nport=%s\n' "$links_pid" "$port" >"$kept_state"
  echo "run.sh: installation kept in $WINEPREFIX (service and short links running; scripts/run.sh stop ends them)" >&2
fi

if [ $# -gt 0 ]; then
  status=0
  scripts/wine-run.sh "$host" "$@" || status=$?
  exit $status
fi
if [ $keep_asked -eq 1 ]; then exit 0; fi

failed=0
step() {
  local status=0
  scripts/wine-run.sh "$@" </dev/null || status=$?
  if [ $status -ne 0 ]; then
    echo "run.sh: ${*:2} ended with exit code $status" >&2
    failed=$((failed + 1))
  fi
}
echo "== the installation"
step "$host" info
echo "== the process mode: this host, then the same host as Internet Explorer on Windows 8.1 (broker mode)"
step "$host" mode
ie=$root/build/ie-host
mkdir -p "$ie"
cp build/bin/TessalyHost.exe "$ie/iexplore.exe"
cp build/bin/KoraCli.dll build/bin/KoraMsg.dll build/bin/KoraJson.dll build/bin/KoraLog.dll "$ie/"
ie_version_before=$(scripts/wine-run.sh "$WINEPREFIX/drive_c/windows/system32/reg.exe" query \
  'HKCU\Software\Wine\AppDefaults\iexplore.exe' /v Version </dev/null 2>/dev/null | tr -d '\r' |
  awk '$1 == "Version" {print $3}') || true
ie_version_before=${ie_version_before:-none}
reg add 'HKCU\Software\Wine\AppDefaults\iexplore.exe' /v Version /t REG_SZ /d win81 /f
step "$ie/iexplore.exe" mode
echo "== the Kora service"
step "$host" service
echo "== the product's name, a text of the toolbar's string table, an image and the online help address"
step "$host" product-name
step "$host" string 1
step "$host" image logo
step "$host" help-url rating
echo "== a mail to the product plug-in, directly and through the broker"
step "$host" mail 658 '{}'
step "$host" mail 658 '{}' --broker
echo "== the toolbar's settings, one switch, the settings again, and the switch put back"
before=$(scripts/wine-run.sh "$host" settings </dev/null) || failed=$((failed + 1))
printf '%s\n' "$before"
rating_before=$(printf '%s\n' "$before" | awk '$1 == "2" && $2 == "rating" {print $3}')
step "$host" set EnableRating 0
step "$host" settings
if [ -n "$rating_before" ]; then
  step "$host" set EnableRating "$rating_before"
  rating_before=''
fi
rate=(rate --file 'Z:'"$root/build/sample-urls.txt" --short-urls 'Z:'"$root/build/sample-shorturls.txt")
echo "== a sample list rated directly, twice in one process: the second pass comes from the verdict cache (RatingCacheSeconds 300)"
step "$host" "${rate[@]}" --passes 2
echo "== the same list rated through the broker, twice: the second pass from the caller's own cache, without the broker"
step "$host" "${rate[@]}" --passes 2 --broker
[ $failed -eq 0 ]
