# Shared steps of ./test, ./run and bench/run. Source it; it defines functions only.

AMBREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages that building and running the service need (./run, bench/run): the compiler
# and libraries (libmosquitto, the broker project's own MQTT client), the private MariaDB, and
# python3 for the sensor scripts.
AMBREL_PACKAGES=(g++ cmake ninja-build pkg-config libboost1.81-dev libmariadb-dev
  mariadb-server mariadb-client python3 libmosquitto-dev)

# What the fuzz targets need beyond them: clang-19 with libFuzzer and its sanitizer runtimes.
AMBREL_FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev)

# What ./test needs beyond them: GoogleTest, the tools the tests call (ip for a network
# namespace, promtool from prometheus for the metrics text, rsync for the cluster test's state
# transfers), the fuzz packages, mosquitto, its clients and openssl for the MQTT tests (a private
# broker with a certificate of its own), for the chart page's browser test Debian's chromium, and
# node and npm (Debian's nodejs and npm) unless the machine has them: a Node.js installed
# another way brings its own npm and conflicts with Debian's.
AMBREL_TEST_PACKAGES=(googletest libgtest-dev libgmock-dev procps iproute2 prometheus rsync
  "${AMBREL_FUZZ_PACKAGES[@]}" chromium mosquitto mosquitto-clients openssl)
command -v node >/dev/null || AMBREL_TEST_PACKAGES+=(nodejs)
command -v npm >/dev/null || AMBREL_TEST_PACKAGES+=(npm)

ambrel_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs whatever of the given Debian packages is missing.
ambrel_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing from Debian's archive: ${missing[*]}"
  ambrel_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  ambrel_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
}

# Parallel jobs for builds and test runs: AMBREL_JOBS, or one per processor.
ambrel_jobs() { echo "${AMBREL_JOBS:-$(nproc)}"; }

# Configures and builds into $1 with the build type $2 and further CMake arguments.
ambrel_build() {
  local dir=$1 type=$2
  shift 2
  cmake -S "$AMBREL_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j "$(ambrel_jobs)"
}
