# Sourced by the build scripts: ccache keys on paths relative to the checkout,
# so a fresh clone in another folder reuses what an earlier one compiled.
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
