# Shared by scripts/test and scripts/run: installs what is missing on a
# Debian machine, then configures and builds.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# tinyproxy-bin: the HTTP proxy that the proxy tests run on 127.0.0.1;
# python3: its json module reads lumo_query's -o json in the CLI tests.
# libssl-dev: OpenSSL 3, which HTTPS links against; openssl: its tools.
# libsqlite3-dev: the local index.
packages=(cmake ninja-build g++ clang libclang-rt-dev pkg-config binutils
          libgtest-dev libgmock-dev libbenchmark-dev libcdio-dev clang-format
          tinyproxy-bin python3 libssl-dev openssl libsqlite3-dev)

install_missing() {
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure_build DIR [cmake arguments...]
configure_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir"
}
