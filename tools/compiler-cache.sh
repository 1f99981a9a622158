# Sourced by the build scripts: use ccache when the toolchain root has it.
# Paths are hashed relative to the checkout, so clones and worktrees of the
# project share what was compiled (precompiled headers aside: see
# tools/compile-launcher). Sets `compiler_cache` to CMake's arguments.
compiler_cache=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  # What ccache needs to cache files compiled against a precompiled header.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  compiler_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/tools/compile-launcher")
fi
