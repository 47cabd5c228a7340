# Installs what is missing: Debian packages with apt-get, npm packages with npm ci.
# Sourced from the top folder by scripts/test.sh and scripts/demo.sh.

packages=(build-essential cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev
  libevent-dev libsqlite3-dev libsqlitecpp-dev libcpprest-dev nlohmann-json3-dev libfmt-dev
  libeasyloggingpp-dev libboost-dev libgtest-dev libgmock-dev libcpp-httplib-dev libicu-dev
  nodejs npm curl gdb)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm and nodejs may come from elsewhere; only ask apt for them when the commands are absent.
if command -v node >/dev/null; then missing=("${missing[@]/nodejs}"); fi
if command -v npm >/dev/null; then missing=("${missing[@]/npm}"); fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
