# Sourced by the scripts that build from Debian's source packages: derive_source_entries, apt_
# and fetch. The caller sets APT (apt state of its own), DOWNLOADS, WORK and a function die.

# deb-src entries derived from the machine's own apt entries for its Debian release, in apt
# state of our own: the system's apt configuration is left as it is.
derive_source_entries() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  mkdir -p "$APT"/{parts,lists/partial,cache/archives/partial}
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f"
  done | awk -v c="$codename" '{ for (i = 2; i <= NF; i++) if (c == "" || $i ~ ("^" c "([-/].*)?$")) { print; next } }' \
    >"$APT/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v c="$codename" '
      BEGIN { RS = ""; ORS = "\n\n" }
      {
        if ($0 ~ /(^|\n)Enabled:[[:space:]]*no/) next
        if ($0 !~ /(^|\n)Types:[^\n]*deb([[:space:]]|\n|$)/) next
        n = split($0, lines, "\n"); ok = (c == ""); out = ""
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^Types:/) line = "Types: deb-src"
          if (line ~ /^Suites:/) {
            m = split(substr(line, 8), s, /[[:space:]]+/)
            for (j = 1; j <= m; j++) if (s[j] ~ ("^" c "([-/].*)?$")) ok = 1
          }
          out = out line "\n"
        }
        if (ok) print out
      }' "$f"
  done >"$APT/parts/deb-src.sources"
  [ -s "$APT/sources.list" ] || [ -s "$APT/parts/deb-src.sources" ] ||
    die "no Debian entries in /etc/apt to derive source entries from"
}

apt_() {
  local sandbox=()
  # As root apt downloads as _apt, which cannot enter a cache under a private home.
  if [ "$(id -u)" -eq 0 ]; then sandbox=(-o APT::Sandbox::User=root); fi
  apt-get -q -o Dir::Etc::SourceList="$APT/sources.list" -o Dir::Etc::SourceParts="$APT/parts" \
    -o Dir::State::Lists="$APT/lists" -o Dir::Cache="$APT/cache" "${sandbox[@]}" "$@"
}

# fetch PACKAGE VERSION... -> unpacks the first version whose files download into $WORK/PACKAGE
# and records it in $WORK/versions.
fetch() {
  local pkg=$1
  shift
  local version newer=() dsc=""
  for version in "$@"; do
    # One package and version at a time: a single missing file makes apt unpack nothing.
    if (cd "$DOWNLOADS" && apt_ source --download-only "$pkg=$version"); then
      dsc=$DOWNLOADS/${pkg}_${version#*:}.dsc
      break
    fi
    echo "$pkg $version is not served; trying the previous version"
    newer+=("$version")
  done
  [ -n "$dsc" ] || die "no version of $pkg could be downloaded: $*"
  dpkg-source -x "$dsc" "$WORK/$pkg"
  echo "$pkg $version" >>"$WORK/versions"
  # Debian patches that only a newer, unserved version carries (usually its security fixes).
  local v tarball series
  for v in "${newer[@]}"; do
    tarball=$DOWNLOADS/${pkg}_${v#*:}.debian.tar.xz
    [ -f "$tarball" ] || continue
    rm -rf "$WORK/$pkg.newer"
    mkdir -p "$WORK/$pkg.newer"
    tar -xJf "$tarball" -C "$WORK/$pkg.newer"
    series=$WORK/$pkg.newer/debian/patches/series
    [ -f "$series" ] || continue
    local p
    while read -r p _; do
      case $p in '' | '#'*) continue ;; esac
      if ! grep -qxF "$p" "$WORK/$pkg/debian/patches/series" 2>/dev/null; then
        echo "applying $p of $pkg $v"
        patch -d "$WORK/$pkg" -p1 --batch --forward <"$WORK/$pkg.newer/debian/patches/$p"
        echo "$pkg + $p from $v" >>"$WORK/versions"
      fi
    done <"$series"
    break
  done
}
