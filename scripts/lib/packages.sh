# Sourced by the scripts that install Debian packages (scripts/install-deps,
# scripts/test, scripts/fuzz).
#
#   source "$root/scripts/lib/packages.sh"
#   install_missing_packages PACKAGE...   # installs those not yet installed, as root
#   install_symbolizer_packages           # for sanitizer runs
#   install_clang_packages                # for the fuzz build

install_missing_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  if ((${#missing[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # dpkg's fsync of every unpacked file more than doubles the time on a fresh
    # machine (thousands of Boost headers); one sync at the end keeps the files
    # safe once the script returns.
    apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
    sync
  fi
}

# llvm-symbolizer, which turns the sanitizers' stack traces into source lines.
install_symbolizer_packages() {
  install_missing_packages llvm
}

# clang with its sanitizer and libFuzzer run-times, for the fuzz build.
install_clang_packages() {
  install_missing_packages clang libclang-rt-14-dev llvm
}
