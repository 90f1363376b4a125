# Sourced by run.sh and test.sh. Installs the Debian packages listed in scripts/packages/*.txt
# that are missing (and nothing when all are there), adding the backports suite when a listed
# package needs it. Safe to run again.

ombrik_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ombrik_codename() {
  (. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
}

# True when the package named by the spec "name" or "name/suite" is not installed
# (from that suite, for a suite-qualified spec).
ombrik_package_missing() {
  local spec=$1 name=${1%%/*} status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}|${Version}' "$name" 2>/dev/null) || return 0
  [[ $status == ii* ]] || return 0
  if [[ $spec == */*-backports ]]; then
    [[ ${status#*|} == *bpo* ]] || return 0
  fi
  return 1
}

# Adds "<codename>-backports" by copying the machine's own Debian source entry with the suite
# changed, so that no mirror address is written down anywhere but on this machine.
ombrik_add_backports() {
  local codename target entry
  codename=$(ombrik_codename)
  if grep -rqsE "^[^#]*\b${codename}-backports\b" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  entry=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    entry=$(awk -v suite="$codename" '
      BEGIN { RS = "" }
      {
        n = split($0, lines, "\n"); keep = 0
        for (i = 1; i <= n; i++) if (lines[i] ~ /^Suites:/) {
          m = split(lines[i], words, /[ \t]+/)
          for (j = 2; j <= m; j++) if (words[j] == suite) keep = 1
        }
        if (keep) {
          for (i = 1; i <= n; i++) {
            if (lines[i] ~ /^Suites:/) lines[i] = "Suites: " suite "-backports"
            print lines[i]
          }
          exit
        }
      }' "$f")
    [ -n "$entry" ] && break
  done
  if [ -n "$entry" ]; then
    target=/etc/apt/sources.list.d/ombrik-backports.sources
  elif [ -f /etc/apt/sources.list ]; then
    entry=$(grep -E "^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+[[:space:]]+${codename}[[:space:]]" /etc/apt/sources.list | head -n 1 |
      sed -E "s/[[:space:]]${codename}[[:space:]]/ ${codename}-backports /")
    target=/etc/apt/sources.list.d/ombrik-backports.list
  fi
  if [ -z "$entry" ]; then
    echo "setup: no Debian source entry for ${codename} found to copy for ${codename}-backports" >&2
    return 1
  fi
  echo "setup: adding ${codename}-backports (${target})"
  printf '%s\n' "$entry" | ombrik_as_root tee "$target" >/dev/null
}

ombrik_install_packages() {
  local root=$1 missing=() spec needs_backports=0
  while read -r spec; do
    [ -n "$spec" ] || continue
    if ombrik_package_missing "$spec"; then
      missing+=("$spec")
      [[ $spec == */*-backports ]] && needs_backports=1
    fi
  done < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$root"/scripts/packages/*.txt | sort -u)
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! command -v sudo >/dev/null && [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}); run as root or install sudo" >&2
    return 1
  fi
  [ $needs_backports -eq 1 ] && ombrik_add_backports
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  ombrik_as_root apt-get update -qq
  ombrik_as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The web interface's build tools need Node.js 20.19 or newer.
ombrik_check_node() {
  local version major minor
  if ! version=$(node --version 2>/dev/null); then
    echo "setup: Node.js 20.19 or newer is needed for the web interface, and none was found" >&2
    return 1
  fi
  version=${version#v}
  major=${version%%.*}
  minor=${version#*.}
  minor=${minor%%.*}
  if [ "$major" -lt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -lt 19 ]; }; then
    echo "setup: Node.js 20.19 or newer is needed for the web interface; this machine has ${version}" >&2
    return 1
  fi
}

# The headers of GStreamer's WebRTC library come from the plugins-bad development package, which
# would pull in OpenCV if installed: the package of the installed library's version is downloaded
# and unpacked under build/deps instead, once, and again only when the library's version changes.
# The build links the installed library itself.
ombrik_webrtc_headers() {
  local root=$1 package=libgstreamer-plugins-bad1.0-dev version dest stamp work deb
  dest=$root/build/deps/$package
  stamp=$dest/.version
  version=$(dpkg-query -W -f='${Version}' libgstreamer-plugins-bad1.0-0 2>/dev/null) || version=""
  if [ -z "$version" ]; then
    echo "setup: libgstreamer-plugins-bad1.0-0 is not installed (scripts/packages/webrtc.txt)" >&2
    return 1
  fi
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] &&
    [ -f "$dest/usr/include/gstreamer-1.0/gst/webrtc/webrtc.h" ]; then
    return 0
  fi
  echo "setup: unpacking the headers of $package $version into $dest"
  work=$(mktemp -d)
  # apt's download user must be able to write there.
  chmod 0777 "$work"
  if ! (cd "$work" && apt-get download -qq "$package=$version" 2>/dev/null); then
    # The package lists may predate the installed version.
    ombrik_as_root apt-get update -qq
    if ! (cd "$work" && apt-get download -qq "$package=$version"); then
      rm -rf "$work"
      echo "setup: could not download $package $version" >&2
      return 1
    fi
  fi
  deb=$(ls "$work"/*.deb)
  rm -rf "$dest"
  mkdir -p "$dest"
  dpkg-deb -x "$deb" "$dest"
  rm -rf "$work"
  printf '%s\n' "$version" >"$stamp"
}

# ombrik_configure <build dir> <cmake options...>: configures once, then only rebuilds.
ombrik_configure() {
  local dir=$1
  shift
  ombrik_webrtc_headers "$PWD" || return 1
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
  fi
}

# The tools that the sanitizer run and fuzzing call by name, from packages of build.txt: a missing
# one stops the set-up here rather than leaving a step to skip itself or to fail without a word.
ombrik_check_tools() {
  local tool missing=()
  for tool in clang++ llvm-symbolizer; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: ${missing[*]} not found after installing scripts/packages/build.txt" >&2
    return 1
  fi
}

ombrik_setup() {
  local root=$1
  ombrik_install_packages "$root"
  ombrik_check_tools
  ombrik_webrtc_headers "$root"
  if [ -f "$root/desktop/ui/package.json" ]; then
    ombrik_check_node
  fi
}
