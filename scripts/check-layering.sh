#!/usr/bin/env bash
# Checks the include graph of src/ against the CMake link lines and the
# layering: every library (kv_library in CMakeLists.txt) must link exactly the
# source folders and outside libraries its files include, and a folder may
# include only folders below it.
#
#   bash scripts/check-layering.sh              # from anywhere; exit 0 = agree
#   bash scripts/check-layering.sh --map FILE   # the layer map read from FILE
#   bash scripts/check-layering.sh --map-only   # the layer map alone (quick)
#
# Outside libraries are recognised by their headers (table below); the thread
# library counts as part of the C++ runtime and may be linked anywhere. A library
# that links something nothing includes, or includes something it does not
# link, is reported; so is a folder without files that still has a line.
#
# The layer map: the layer table of docs/ARCHITECTURE.md (or FILE) must name
# every folder below src/ that holds sources itself (nested ones such as
# base/logging and services/ftpd included), no folder without sources, and
# each with the rank below and the library that its files belong to. A row of
# that table is one Markdown table line that begins with the rank, then the
# folder in backquotes with a trailing slash, then the library:
#   | 4 | `src/instance/` | kv_instance | what it holds |
# Other lines of the file are not read.
set -euo pipefail

map=""
map_only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --map)
      [ $# -ge 2 ] || { echo "check-layering.sh: --map needs a file" >&2; exit 2; }
      map=$(realpath -m -- "$2")
      shift 2
      ;;
    --map-only)
      map_only=1
      shift
      ;;
    *)
      echo "check-layering.sh: unknown argument $1 (usage: check-layering.sh [--map FILE] [--map-only])" >&2
      exit 2
      ;;
  esac
done
cd "$(dirname "$0")/.."
map=${map:-docs/ARCHITECTURE.md}

# Layers from the ground up; a folder includes only folders of a lower rank.
declare -A rank=([base]=0 [db]=1 [serverconf]=1 [protocol]=1 [archive]=1 [services]=2
  [services/ftpd]=2 [console]=3 [instance]=4 [workers]=5 [core]=6 [useragent]=1 [procstats]=1)
# Folders below another library's folder that are libraries of their own
# (KV_NESTED_DIRS in CMakeLists.txt); a library is named kv_<last component>.
nested=(services/ftpd)

# The source folders that the quoted includes of the given files name: a
# nested library's folder where the include lies in it, else the first
# component.
included_folders() {
  sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z_/]+)\/[^/]*".*/\1/p' "$@" |
    while read -r d; do
      found=""
      for n in "${nested[@]}"; do
        case "$d/" in "$n"/*) found=$n ;; esac
      done
      echo "${found:-${d%%/*}}"
    done | sort -u
}

# Header -> what provides it: the CMake target to link, or (after a "|") the
# include directory of a library that its user loads at run time (dlopen)
# instead of linking it.
headers_to_targets() {
  sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]+)>.*/\1/p' "$@" | sort -u |
    while read -r h; do
      case "$h" in
        openssl/ssl.h | openssl/tls1.h) echo 'OpenSSL::SSL|${OPENSSL_INCLUDE_DIR}' ;;
        openssl/*) echo 'OpenSSL::Crypto|${OPENSSL_INCLUDE_DIR}' ;;
        sqlite3.h) echo SQLite::SQLite3 ;;
        mysql.h | mysqld_error.h | errmsg.h) echo 'PkgConfig::MARIADB|${MARIADB_INCLUDE_DIRS}' ;;
        zip.h | zipconf.h) echo 'PkgConfig::LIBZIP|${LIBZIP_INCLUDE_DIRS}' ;;
        curl/*) echo 'CURL::libcurl|${CURL_INCLUDE_DIRS}' ;;
        pcre2.h) echo PkgConfig::PCRE2 ;;
        crypt.h) echo PkgConfig::LIBCRYPT ;;
        md5.h | sha1.h | sha2.h | rmd160.h) echo PkgConfig::LIBMD ;;
        fmt/*) echo fmt::fmt-header-only ;;
        nlohmann/*) echo nlohmann_json::nlohmann_json ;;
        dlfcn.h) echo '${CMAKE_DL_LIBS}' ;;
      esac
    done | sort -u
}

# The private include directories a library names (target_include_directories
# lines), for the libraries loaded at run time.
include_dirs_of() {
  sed -nE "s/^target_include_directories\($1 PRIVATE (.*)\)/\1/p" CMakeLists.txt | tr ' ' '\n'
}

# kv_library(<name> <folder> <links...>) calls, one per line.
library_lines() {
  awk '/^kv_library\(/ { line = ""; collecting = 1 }
       collecting { line = line " " $0 }
       collecting && /\)/ { gsub(/kv_library\(|\)/, "", line); print line; collecting = 0 }' \
    CMakeLists.txt
}

status=0
complain() {
  echo "$1"
  status=1
}

declare -A lined=()
while read -r name folder links; do
  lined[$folder]=$name
  [ -z "$map_only" ] || continue
  dir="src/$folder"
  prune=()
  for n in "${nested[@]}"; do
    [ "$n" = "$folder" ] || prune+=(-path "src/$n" -prune -o)
  done
  mapfile -t files < <(find "$dir" "${prune[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) -print 2>/dev/null | sort)
  if [ "${#files[@]}" -eq 0 ]; then
    complain "$name: src/$folder holds no files; remove its library line"
    continue
  fi
  want=$(
    {
      included_folders "${files[@]}" | grep -vx "$folder" | sed -E 's#^(.*/)?#kv_#' || true
      headers_to_targets "${files[@]}"
    } | sort -u
  )
  # The thread library is part of the C++ runtime every folder may use.
  have=$( (tr ' ' '\n' <<<"$links"; include_dirs_of "$name") | grep -v -e '^$' -e '^Threads::Threads$' | sort -u)
  used=""
  for w in $want; do
    ok=""
    for alt in ${w//|/ }; do
      if grep -qxF -- "$alt" <<<"$have"; then
        ok=1
        used+="$alt"$'\n'
      fi
    done
    [ -n "$ok" ] || complain "$name: includes but does not link: ${w%%|*}"
  done
  extra=$(comm -13 <(sort -u <<<"$used") <(echo "$have") | grep -v '^$' || true)
  [ -z "$extra" ] || complain "$name: links but does not include: $(echo $extra)"
  for lib in $(echo "$want" | grep '^kv_' || true); do
    dep=""
    for f in "${!rank[@]}"; do
      [ "kv_${f##*/}" = "$lib" ] && dep=$f
    done
    if [ -z "$dep" ] || [ -z "${rank[$folder]:-}" ]; then
      complain "$name: unknown layer in $folder -> $lib"
    elif [ "${rank[$dep]}" -ge "${rank[$folder]}" ]; then
      complain "$name: $folder includes $dep, which is not below it"
    fi
  done
done < <(library_lines)

# The user agent program runs setuid root: it links kv_base and nothing else.
ua_links=$(library_lines | awk '$2 == "useragent" { $1 = ""; $2 = ""; print }' | xargs)
[ "$ua_links" = "kv_base" ] || complain "kv_useragent: a setuid program links kv_base only (has: $ua_links)"

for dir in src/*/; do
  folder=$(basename "$dir")
  if [ -z "${lined[$folder]:-}" ] && [ -n "$(find "$dir" -type f -name '*.cpp' -o -type f -name '*.h')" ]; then
    complain "src/$folder has files but no kv_library line"
  fi
done

# The layer map. The library a source folder belongs to: a nested library's
# when it lies in one, else that of its first component.
owner_of() {
  local owner=${1%%/*} n
  for n in "${nested[@]}"; do
    case "$1/" in "$n"/*) owner=$n ;; esac
  done
  echo "$owner"
}
mapfile -t source_dirs < <(find src -mindepth 2 -type f \( -name '*.cpp' -o -name '*.h' \) \
  -printf '%h\n' | sed 's#^src/##' | sort -u)
declare -A has_sources=() mapped=()
for d in "${source_dirs[@]}"; do has_sources[$d]=1; done
if [ ! -f "$map" ]; then
  complain "layer map: $map does not exist"
else
  rows=$(sed -nE 's/^\|[[:space:]]*([0-9]+)[[:space:]]*\|[[:space:]]*`src\/([a-z0-9_\/]+)\/`[[:space:]]*\|[[:space:]]*(kv_[a-z0-9_]+)[[:space:]]*\|.*/\1 \2 \3/p' "$map")
  [ -n "$rows" ] || complain "layer map: $map has no layer table (rows like: | 0 | \`src/base/\` | kv_base | ... |)"
  while read -r r folder lib; do
    [ -n "${r:-}" ] || continue
    if [ -n "${mapped[$folder]:-}" ]; then
      complain "layer map: $map names src/$folder/ twice"
      continue
    fi
    mapped[$folder]=1
    if [ -z "${has_sources[$folder]:-}" ]; then
      complain "layer map: $map names src/$folder/, which holds no sources"
      continue
    fi
    owner=$(owner_of "$folder")
    want_rank=${rank[$owner]:-}
    want_lib=${lined[$owner]:-}
    if [ -z "$want_rank" ]; then
      complain "layer map: src/$folder/ has no rank in scripts/check-layering.sh"
    elif [ "$r" != "$want_rank" ]; then
      complain "layer map: $map gives src/$folder/ rank $r, the layering has $want_rank"
    fi
    if [ -n "$want_lib" ] && [ "$lib" != "$want_lib" ]; then
      complain "layer map: $map gives src/$folder/ library $lib, CMakeLists.txt has $want_lib"
    fi
  done <<<"$rows"
  for d in "${source_dirs[@]}"; do
    [ -n "${mapped[$d]:-}" ] || complain "layer map: src/$d/ holds sources but has no row in the layer table of $map"
  done
fi

if [ "$status" -eq 0 ]; then
  if [ -n "$map_only" ]; then
    echo "layering: the layer map agrees with the tree"
  else
    echo "layering: include graph, link lines and layer map agree"
  fi
fi
exit "$status"
