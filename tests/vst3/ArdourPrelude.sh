# Sourced by the scripts that run the VST3 bundle in Debian ardour's tools. Exits 77 (skipped)
# when a tool is missing or no private mount namespace can be made, and 1 when there is no
# bundle.
# Usage: ardour_prelude <bundle> <tool>...
ardour_prelude() {
  local bundle=$1 tool
  shift
  for tool in "$@"; do
    if [[ ! -x $tool ]]; then
      echo "skipped: $tool is not installed (apt-get install ardour)"
      exit 77
    fi
  done
  if [[ ! -f $bundle/Contents/x86_64-linux/Pulsetide.so ]]; then
    echo "no bundle at $bundle"
    exit 1
  fi
  # Every instance joins the registry segment in /dev/shm. A mount namespace with a /dev/shm of
  # its own keeps the instances the tools create away from the machine's registry.
  if ! unshare -m true 2>/dev/null; then
    echo "skipped: cannot create a mount namespace (needs root) to isolate the registry"
    exit 77
  fi
}
