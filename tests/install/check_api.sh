#!/usr/bin/env bash
# The installed API, checked two ways:
#   headers  every installed header compiles on its own
#   exports  libvemo.so exports nothing but what the installed headers
#            declare exported (VEMO_EXPORT classes and functions), plus the
#            weak definitions (instantiations of standard templates, type
#            information) that the C++ ABI shares between libraries
# usage: check_api.sh headers CXX INCLUDE_DIR
#        check_api.sh exports INCLUDE_DIR LIBVEMO
set -euo pipefail
mode=$1
shift

case $mode in
headers)
  cxx=$1 include=$2
  failed=0
  while IFS= read -r header; do
    rel=${header#"$include"/}
    if ! printf '#include "%s"\n' "$rel" |
      "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I "$include" -x c++ - \
        2>"${TMPDIR:-/tmp}/check_api.$$"; then
      echo "does not compile alone: $rel"
      cat "${TMPDIR:-/tmp}/check_api.$$"
      failed=1
    fi
  done < <(find "$include" -name '*.h' | sort)
  rm -f "${TMPDIR:-/tmp}/check_api.$$"
  [ "$failed" = 0 ] && echo "every installed header compiles alone"
  exit "$failed"
  ;;
exports)
  include=$1 lib=$2
  # Qualified names of what the headers export, one a line.
  public=$(find "$include" -name '*.h' -print0 | xargs -0 awk '
    FNR == 1 { depth = 0; ns = "" }
    /^namespace [a-z:]+ \{$/ { stack[++depth] = $2 }
    /^}($|  \/\/)/ && depth > 0 { --depth }
    { ns = ""; for (i = 1; i <= depth; ++i) ns = ns (i > 1 ? "::" : "") stack[i] }
    ns != "" && match($0, /(class|struct) VEMO_EXPORT [A-Za-z_]+/) {
      n = split(substr($0, RSTART, RLENGTH), w, " "); print ns "::" w[n]
    }
    ns != "" && /^VEMO_EXPORT / && match($0, /[A-Za-z_0-9]+\(/) {
      print ns "::" substr($0, RSTART, RLENGTH - 1)
    }' | sort -u)
  if [ -z "$public" ]; then
    echo "found no exported declarations in $include"
    exit 1
  fi
  bad=$(nm -D --defined-only -C "$lib" | while read -r _ type name; do
    entity=$name
    for prefix in "typeinfo name for " "typeinfo for " "vtable for " "VTT for " \
      "guard variable for "; do
      entity=${entity#"$prefix"}
    done
    entity=${entity%%(*}
    entity=${entity%%\[abi:*}
    case $entity in
    vemo::* | sampleagent::*)
      while IFS= read -r p; do
        if [[ $entity == "$p" || $entity == "$p"::* ]]; then continue 2; fi
      done <<<"$public"
      ;;
    *)
      [[ $type == [WVu] ]] && continue
      ;;
    esac
    echo "  $type $name"
  done)
  if [ -n "$bad" ]; then
    echo "libvemo.so exports what no installed header declares exported:"
    echo "$bad"
    exit 1
  fi
  echo "libvemo.so exports only the installed API ($(wc -l <<<"$public") declarations)"
  ;;
*)
  echo "usage: $0 headers CXX INCLUDE_DIR | exports INCLUDE_DIR LIBVEMO" >&2
  exit 2
  ;;
esac
