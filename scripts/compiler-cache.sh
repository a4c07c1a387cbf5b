# Sourced by the build and test scripts: compile through ccache when it is installed, with its
# cache outside the clone (keyed by each file's preprocessed text and flags), so that a rerun
# on the same machine, from any clone, compiles only what changed. ORVANTIS_NO_CCACHE=1 turns
# it off; a launcher the caller already chose is kept.
if [ -z "${ORVANTIS_NO_CCACHE:-}" ] && command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvantis/ccache}
  # Paths inside the clone are hashed relative to it and the build folder's own path is left
  # out (it is only the debug information's compile folder), so two clones share their entries.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
fi
