# Sourced by scripts/test and scripts/demo: installs what is missing (as root,
# with apt-get) or names the exact command and stops.
set -euo pipefail

KIVF_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# clang and libomp-dev (its OpenMP runtime) serve the second compiler of scripts/test.
KIVF_PACKAGES=(g++ clang libomp-dev cmake ninja-build libfftw3-dev libgtest-dev octave liboctave-dev)

kivf_missing_packages() {
    local missing=()
    for p in "${KIVF_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    echo "${missing[@]:-}"
}

kivf_install_missing() {
    local missing
    missing=$(kivf_missing_packages)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: $missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        # shellcheck disable=SC2086
        apt-get install -y -qq --no-install-recommends $missing </dev/null
    else
        echo "Missing packages. Run as root:"
        echo "  apt-get update && apt-get install -y $missing"
        exit 1
    fi
}

# Parallel jobs: CMake's and CTest's own variables when the caller set them
# (on a shared machine, say), all cores otherwise.  cmake --build and ctest
# read them when given no job count of their own.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# The options of build/release, the same for scripts/test and scripts/demo:
# a folder configured with other options would be rebuilt from scratch.
KIVF_RELEASE_OPTIONS=(-DCMAKE_BUILD_TYPE=Release -DKIVF_WERROR=ON)

# kivf_configure <build dir> [cmake options...]
kivf_configure() {
    local dir=$1
    shift
    cmake -S "$KIVF_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# kivf_build <build dir> [cmake options...]: configures and builds everything.
kivf_build() {
    kivf_configure "$@"
    cmake --build "$1"
}
