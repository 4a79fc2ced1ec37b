# Sourced by the tests that run the real executable with camera 0 replaced
# by a preloaded stand-in. Takes the tests' common arguments:
#   VELMORA PRELOAD_LIBRARY E2E_TOOL CASCADE_FILE PHOTO_DIR
# and gives the display harness plus what the camera tests look for.
exe=$(realpath "$1")
preload=$(realpath "$2")
tool=$(realpath "$3")
cascade=$(realpath "$4")
photos=$(realpath "$5")

work=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/x_harness.sh"

# A sanitized build's runtime must come first among the preloaded libraries.
asan=$(ldd "$exe" | awk '/libasan/ { print $3 }')

# Standard output is a plain file ($work/out), read while sessions run.
frames() { grep -c '^detection time = .* ms$' "$work/out" || true; }
frames_beyond() { (($(frames) > $1)); }
result_shown() { window_titled result; }
no_result() { no_window_titled result; }
alive() { kill -0 "$app" 2>/dev/null; }
# "result" (window $result) shows the marker of palette entry 0, pure blue.
marked() { local blue; blue=$("$tool" count "$result" 0000ff) || return 1; ((blue >= 100)); }
