#!/usr/bin/env bash
# The project's two commands, each doing its own set-up on a fresh machine:
#   bash dev.sh demo   the main job: scan the embedded city and write point clouds and pictures
#   bash dev.sh test   the whole test suite: native tests (CTest) and the Python tests (pytest)
#   bash dev.sh asan   the native and Python tests under AddressSanitizer + UBSan (also tsan)
#   bash dev.sh bench  the benchmark (bench/run.py; --quick for the smallest size only)
#   bash dev.sh lint   ruff (lint and format check), mypy over korvex_tools, the include and
#                      import directions (scripts/check_layers.py)
# Set-up: Debian packages through apt-get, Python packages in .venv inside the clone. Each step is
# skipped when its result is already in place, so a second run is quick.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
venv="$root/.venv"
python="${PYTHON:-python3}"

# open3d's wheel (a test dependency, and a peer of the benchmark) loads libusb when it is imported.
debian_packages=(libembree-dev libgtest-dev cmake g++ ninja-build libusb-1.0-0)

ensure_debian_packages() {
    local missing=()
    for package in "${debian_packages[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "== installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

ensure_venv() {
    if [ ! -x "$venv/bin/python" ]; then
        echo "== creating $venv"
        "$python" -m venv "$venv"
    fi
    # Build requirements live in the venv too, so the module builds without isolation and reuses
    # its CMake build folder across installs.
    local stamp="$venv/.deps-$(sha1sum pyproject.toml | cut -c1-12)"
    if [ ! -e "$stamp" ]; then
        # pip stays quiet (a line per package would fill a CI log); a line per step says what
        # the minute or two goes into.
        echo "== installing Python dependencies (takes a minute or two)"
        echo "   pip itself"
        "$venv/bin/pip" install -q --upgrade pip
        local build=("scikit-build-core>=0.10" "pybind11>=3,<4" "cmake>=3.18" ninja)
        echo "   the build's requirements: ${build[*]}"
        "$venv/bin/pip" install -q "${build[@]}"
        local requirements
        requirements=$("$venv/bin/python" - <<'PY'
import tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
extras = project["optional-dependencies"]
print("\n".join(project["dependencies"] + extras["test"] + extras["cluster"] + extras["viewer"]
                 + extras["bench"]))
PY
)
        echo "   korvex's requirements with the extras test, cluster, viewer and bench:" \
            "$(wc -l <<<"$requirements") packages"
        "$venv/bin/pip" install -q -r <(echo "$requirements")
        touch "$stamp"
    fi
}

# The benchmark's peers are large and needed by nothing else, so only `bench` installs them.
ensure_peers() {
    local stamp="$venv/.peers-$(sha1sum pyproject.toml | cut -c1-12)"
    [ -e "$stamp" ] && return
    echo "== installing the benchmark's peers"
    if "$venv/bin/pip" install -q -r <("$venv/bin/python" - <<'PY'
import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["peers"]))
PY
); then
        touch "$stamp"
    else
        echo "== the peers did not install; the benchmark measures without them"
    fi
}

install_module() {
    if compgen -G "$root/build/cp*" >/dev/null; then
        echo "== building and installing korvex"
    else
        echo "== building and installing korvex (the first build compiles the core: a few minutes)"
    fi
    "$venv/bin/pip" install -q --no-build-isolation --no-deps "$root"
}

native_tests() {
    echo "== native tests"
    local build="$root/build/native"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DKORVEX_BUILD_MODULE=OFF -DKORVEX_BUILD_TESTS=ON >/dev/null
    cmake --build "$build" -- -j"$(nproc)" >/dev/null
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
}

# One pytest-xdist worker per CPU this process may run on (nproc follows taskset); tests that must
# not run beside each other share a worker through their xdist_group mark (--dist loadgroup).
# Arguments come after these, so `-n 0` runs the tests in one process.
python_tests() {
    echo "== Python tests"
    "$venv/bin/python" -m pytest -n "$(nproc)" --dist loadgroup "$@"
}

# The settings of ruff and mypy live in pyproject.toml; `ruff format` (without --check) applies the
# format. The layer check's rules are written in the script itself.
lint() {
    echo "== ruff"
    "$venv/bin/ruff" check "$root"
    "$venv/bin/ruff" format --check "$root"
    echo "== mypy"
    (cd "$root" && "$venv/bin/mypy")
    echo "== layers"
    "$venv/bin/python" "$root/scripts/check_layers.py"
}

command="${1:-}"
shift || true
case "$command" in
    demo)
        ensure_debian_packages
        ensure_venv
        install_module
        "$venv/bin/python" -m korvex_tools demo "$@"
        ;;
    test)
        ensure_debian_packages
        ensure_venv
        install_module
        native_tests
        python_tests "$@"
        ;;
    lint)
        ensure_venv
        lint
        ;;
    asan | tsan)
        ensure_debian_packages
        ensure_venv
        bash "$root/scripts/sanitize.sh" "$command" "$@"
        ;;
    bench)
        ensure_debian_packages
        ensure_venv
        install_module
        [[ " $* " == *" --no-peers "* ]] || ensure_peers
        "$venv/bin/python" "$root/bench/run.py" "$@"
        ;;
    *)
        echo "usage: bash dev.sh demo|test|lint|asan|tsan|bench [arguments]" >&2
        exit 2
        ;;
esac
