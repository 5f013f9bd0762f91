# Sourced by build.sh and package.sh (needs $root): compiles go through ccache when it is installed,
# with its cache outside the checkout (ORVELLA_CCACHE_DIR, default /var/cache/orvella-ccache) and
# paths hashed relative to the checkout, so a later run or another checkout reuses what was
# compiled; ORVELLA_JOBS limits the compile jobs (default: ninja's own choice).
# Sets the arrays launcher (cmake arguments) and jobs (ninja arguments).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${ORVELLA_CCACHE_DIR:-/var/cache/orvella-ccache}
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  mkdir -p "$CCACHE_DIR"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
jobs=()
[ -z "${ORVELLA_JOBS:-}" ] || jobs=(-j "$ORVELLA_JOBS")
