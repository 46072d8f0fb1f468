#!/usr/bin/env bash
# The main job: builds, lays out an installation of the product inside the
# build tree's Wine prefix, and runs the host program against it the way the
# toolbar add-on loads the library.
#   scripts/run.sh [host subcommand...]
# Without a subcommand it reports the installation (info), talks to the
# service (service) and rates a sample list of URLs directly and through the
# broker against the service's sample files (tools/host/sample/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
scripts/configure.sh

scripts/wine-prefix.sh start
trap 'scripts/wine-prefix.sh stop' EXIT
export WINEPREFIX=$root/build/wineprefix

# The installation: C:\Program Files\Corvane\Peltra with the library in
# UIFramework and the toolbar's components folder (debug log off: no cvdbg.ini).
product_win='C:\Program Files\Corvane\Peltra'
product=$WINEPREFIX/drive_c/Program\ Files/Corvane/Peltra
mkdir -p "$product/UIFramework/Toolbar/components"
cp build/bin/Tessaly.dll "$product/UIFramework/"
cp build/bin/CvDbgLog.dll "$product/UIFramework/Toolbar/components/"
cp build/bin/TessalyHost.exe build/bin/TessalyBroker.exe "$product/UIFramework/"

reg() { scripts/wine-run.sh "$WINEPREFIX/drive_c/windows/system32/reg.exe" "$@" </dev/null >/dev/null; }
reg add 'HKLM\Software\Corvane\Peltra\Toolbar' /v productpath_key /t REG_SZ /d 'SOFTWARE\Corvane\Peltra' /f
reg add 'HKLM\Software\Corvane\Peltra\Toolbar' /v productpath_name /t REG_SZ /d productPath /f
reg add 'HKLM\SOFTWARE\Corvane\Peltra' /v productPath /t REG_SZ /d "$product_win\\" /f
# The site-rating service's credentials (feedback reports) and the edition
# the product reports with them.
reg add 'HKLM\Software\Corvane\Peltra\Toolbar' /v TB_QN_USER /t REG_SZ /d plemno /f
reg add 'HKLM\Software\Corvane\Peltra\Toolbar' /v TB_QN_PASSWORD /t REG_SZ /d 'kavo@lex' /f
reg add 'HKLM\SOFTWARE\Corvane\Peltra' /v LicenseType /t REG_SZ /d STD /f
# The service platform's installation record and data protection setting.
platform_win='C:\Program Files\Corvane\Zelkin'
mkdir -p "$WINEPREFIX/drive_c/Program Files/Corvane/Zelkin/debug"
reg add 'HKLM\Software\Corvane\Zelkin' /v InstallPath /t REG_SZ /d "$platform_win" /f
reg add 'HKLM\Software\Corvane\Zelkin' /v DataProtectionKey /t REG_SZ /d '7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27' /f

# The service platform: its libraries beside the library, the service in
# the platform folder with its data there, installed as the Windows service
# "KoraService" and started by Wine's service manager, as an installation
# does (the client library trusts only the process the service manager runs
# as that service; its log is the platform folder's KoraService.log).
platform=$WINEPREFIX/drive_c/Program\ Files/Corvane/Zelkin
for dll in KoraMsg KoraJson KoraCli KoraLog KoraInstall KoraInstaller; do
  cp build/bin/$dll.dll "$product/UIFramework/"
done
cp build/bin/TessalyInstall.exe "$product/UIFramework/"
install="$product/UIFramework/TessalyInstall.exe"
scripts/wine-run.sh "$install" stop-service KoraService </dev/null >/dev/null 2>&1 || true  # a previous run's
cp build/bin/KoraService.exe build/bin/KoraMsg.dll build/bin/KoraJson.dll build/bin/KoraCli.dll build/bin/KoraLog.dll "$platform/"
# The service's sample ratings and URL-filter settings.
cp tools/host/sample/ratings.ini tools/host/sample/urlfilter.ini "$platform/"
scripts/wine-run.sh "$platform/KoraService.exe" --uninstall </dev/null >/dev/null 2>&1 || true
scripts/wine-run.sh "$platform/KoraService.exe" --install --data "$platform_win" </dev/null
# A short-link service on 127.0.0.1 for the sample's short link.
python3 tools/host/sample/shortlinks.py >"$root/build/shortlinks.port" &
links_pid=$!
trap 'scripts/wine-run.sh "$install" stop-service KoraService </dev/null || true; kill $links_pid 2>/dev/null
      scripts/wine-prefix.sh stop' EXIT
scripts/wine-run.sh "$install" start-service KoraService </dev/null
for _ in $(seq 100); do [ -s "$root/build/shortlinks.port" ] && break; sleep 0.1; done
port=$(head -1 "$root/build/shortlinks.port")
printf '%s\r\n' "http://127.0.0.1:$port/promo" \
  'https://www.google.com/url?sa=t&url=https://www.safe.example/news' \
  'http://ads.blocked.example/banner' 'https://intranet.trusted.example/' \
  'http://www.dangerous.example/' 'http://never-seen.example/' >"$root/build/sample-urls.txt"
printf '%s\r\n' '^http://127\.0\.0\.1:\z/\a+$' '^https?://bit\.ly/\a+$' >"$root/build/sample-shorturls.txt"

# The broker: installed beside the library and registered (its installation
# step); COM starts it for a host in broker mode.
cp build/bin/TessalyBroker.exe "$product/UIFramework/"
scripts/wine-run.sh "$product/UIFramework/TessalyBroker.exe" /RegServer </dev/null >/dev/null

# The digests of the binaries the product client helper trusts (its
# code-integrity check), recorded as the installer does.
scripts/wine-run.sh "$install" digests \
  "$product_win\UIFramework\Tessaly.dll" "$product_win\UIFramework\KoraCli.dll" </dev/null >/dev/null

host=$product/UIFramework/TessalyHost.exe
if [ $# -eq 0 ]; then
  scripts/wine-run.sh "$host" info
  scripts/wine-run.sh "$host" mode
  # The same host as Internet Explorer on Windows 8.1: broker mode.
  ie=$root/build/ie-host
  mkdir -p "$ie"
  cp build/bin/TessalyHost.exe "$ie/iexplore.exe"
  cp build/bin/KoraCli.dll build/bin/KoraMsg.dll build/bin/KoraJson.dll build/bin/KoraLog.dll "$ie/"
  reg add 'HKCU\Software\Wine\AppDefaults\iexplore.exe' /v Version /t REG_SZ /d win81 /f
  scripts/wine-run.sh "$ie/iexplore.exe" mode
  scripts/wine-run.sh "$host" service
  echo "== a mail to the product plug-in, directly and through the broker"
  scripts/wine-run.sh "$host" mail 658 '{}' || true
  scripts/wine-run.sh "$host" mail 658 '{}' --broker || true
  echo "== the toolbar's settings, one switch, and the settings again"
  scripts/wine-run.sh "$host" settings || true
  scripts/wine-run.sh "$host" set EnableRating 0 || true
  scripts/wine-run.sh "$host" settings || true
  rate=(rate --file 'Z:'"$root/build/sample-urls.txt" --short-urls 'Z:'"$root/build/sample-shorturls.txt")
  echo "== a sample list rated directly"
  scripts/wine-run.sh "$host" "${rate[@]}" </dev/null
  echo "== the same list rated through the broker"
  scripts/wine-run.sh "$host" "${rate[@]}" --broker </dev/null
else
  scripts/wine-run.sh "$host" "$@"
fi
