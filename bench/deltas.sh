# shellcheck shell=bash
# shellcheck disable=SC2154 # the variables and helpers are bench/run.sh's
# Delta updates of real release pairs, sourced by bench/run.sh (the deltas
# scenario; BENCH_SCENARIOS=deltas bench/run.sh runs it alone). It uses that
# script's builds, nginx, timing and results: pairs of files from two versions
# of Debian packages (benchdata.py pairs) are published as one product with
# kelvo-publish, the old version first and then the new one, each with
# --history, so that the new one's manifest lists deltas from the old. Then:
#   - the bytes the server sends for an update of each file from its old
#     version, with --deltas and without, and zstd -19 --long --patch-from of
#     the same pair, once each (the bytes do not change from run to run);
#   - for the largest file (over 100 MB), the wall time of its update with
#     --deltas and without, and their peak private memory.
# Only the first build is measured: the delta's path does not inflate. The
# first run fetches the packages with apt-get download (Debian's archive);
# later ones take them from the cache.

cache=${BENCH_CACHE:-$repo/bench/cache}
pairs=$tmp/pairs
bin=$(bin_of "${builds[0]}")
log "== deltas: release pairs from Debian's archive (cached in $cache)"
"${data_tool[@]}" pairs --cache "$cache" --listing "$pairs.tsv"
mkdir -p "$pairs/old" "$pairs/new" "$pairs/history" "$(dirname "$(site_dir deltas)")"
pair_names=()
while IFS=$'\t' read -r file old new package old_version new_version; do
  pair_names+=("$file")
  cp "$old" "$pairs/old/$file"
  cp "$new" "$pairs/new/$file"
  printf '%s\t%s\t%s of %s\n' "$file" "$old_version" "$file" "$package" >>"$pairs/old/releases.tsv"
  printf '%s\t%s\t%s of %s\n' "$file" "$new_version" "$file" "$package" >>"$pairs/new/releases.tsv"
done <"$pairs.tsv"

log "   publishing the old and the new version with --history"
"$publish" build --key "$key" --releases "$pairs/old" --out "$(site_dir deltas)" \
  --history "$pairs/history" --keep 2 >"$pairs/publish-old.log"
"$publish" build --key "$key" --releases "$pairs/new" --out "$(site_dir deltas)" \
  --history "$pairs/history" --keep 2 >"$pairs/publish-new.log"
grep -q '^objects=by-hash' "$(site_dir deltas)/update.ini" || fail "the published manifest has no objects=by-hash"
use_site deltas

# One folder per file, holding its old version.
deltas_reset() { # FILE DIR
  rm -rf "$2"
  mkdir -p "$2"
  cp "$pairs/old/$1" "$2/$1"
  sync
}
deltas_expect() { # FILE DIR: the new version is installed, no temporary file left
  local sum
  sum=$(sha1sum "$pairs/new/$1")
  expect_installed "$2" "${sum%% *}" "$1"
}

# Body bytes nginx sent since the log was emptied: the manifest and its
# signature, and everything else (the release objects). nginx writes a
# request's line once its response is sent, so it may come a moment after
# the program has read the body and ended.
served() { # KEY: appends "bytes.KEY.manifest N" and "bytes.KEY.objects N" to the results,
  # and "KEY OBJECT(STATUS)..." to the list of what was fetched
  local lines=0 before=-1 i
  for i in $(seq 50); do
    lines=$(wc -l <"$tmp/nginx/access.log")
    [ "$lines" = "$before" ] && break
    before=$lines
    sleep 0.1
  done
  awk -v key="$1" -v fetched="$tmp/deltas-fetched" '
    $1 ~ /\/update\.ini(\.sig)?$/ { manifest += $3; next }
    { objects += $3; n = split($1, part, "/"); uris = uris " " part[n] "(" $2 ")" }
    END {
      printf "bytes.%s.manifest %d\nbytes.%s.objects %d\n", key, manifest, key, objects
      printf "%s%s\n", key, uris >>fetched
    }' "$tmp/nginx/access.log" >>"$results"
}

log "   bytes of each file's update, with --deltas and without, and of zstd --patch-from"
for file in "${pair_names[@]}"; do
  dir=$tmp/deltas-$file
  for side in delta full; do
    options=(-q)
    [ "$side" = full ] || options=(--deltas -q)
    deltas_reset "$file" "$dir"
    : >"$tmp/nginx/access.log"
    (cd "$dir" && "$bin" "${options[@]}" >"$dir.$side.out")
    served "$side.$file"
    deltas_expect "$file" "$dir"
  done
  # zstd prints advice on its parser's settings even with -q.
  zstd -q -19 --long --patch-from="$pairs/old/$file" "$pairs/new/$file" -o "$pairs/$file.zst" 2>/dev/null
  echo "bytes.zstd.$file $(stat -c %s "$pairs/$file.zst")" >>"$results"
  echo "bytes.size.$file $(stat -c %s "$pairs/new/$file")" >>"$results"
  rm -rf "$dir" "$pairs/$file.zst"
done
echo "bytes.site.manifest $(stat -c %s "$(site_dir deltas)/update.ini")" >>"$results"

# The largest file, over 100 MB: its update's time and private memory.
big=
for file in "${pair_names[@]}"; do
  if [ -z "$big" ] || [ "$(stat -c %s "$pairs/new/$file")" -gt "$(stat -c %s "$pairs/new/$big")" ]; then big=$file; fi
done
[ "$(stat -c %s "$pairs/new/$big")" -ge 100000000 ] || fail "no pair has a file of 100 MB or more"
log "   $big: the update with --deltas and without ($runs runs a side), then their peak RssAnon"
deltas_program() { # SIDE
  local options=(-q)
  [ "$1" = full ] || options=(--deltas -q)
  (cd "$tmp/big-$1" && "$bin" "${options[@]}" >/dev/null)
}
# What both updates do alike: the SHA-1 of the installed file, which tells
# that it is outdated and which delta fits it, and that of the result, for
# its check and its signature.
deltas_hashes() { openssl dgst -sha1 "$pairs/old/$big" "$pairs/new/$big" >/dev/null; }
deltas_prepare() { # SIDE [check]
  [ "$1" != hashes ] || return 0
  if [ "${2:-}" = check ]; then deltas_expect "$big" "$tmp/big-$1"; else deltas_reset "$big" "$tmp/big-$1"; fi
}
compare deltas deltas_prepare delta="deltas_program delta" full="deltas_program full" hashes=deltas_hashes

# Private memory (RssAnon: heap, stacks, anonymous mappings) sampled every
# 2 ms: the delta's reference and its result are file mappings, which a
# peak RSS would count with the page cache they share.
for i in $(seq 0 "$runs"); do
  for side in delta full; do
    options=(-q)
    [ "$side" = full ] || options=(--deltas -q)
    deltas_reset "$big" "$tmp/big-$side"
    peak=$(cd "$tmp/big-$side" && "${data_tool[@]}" anon -- "$bin" "${options[@]}")
    deltas_expect "$big" "$tmp/big-$side"
    [ "$i" = 0 ] || echo "anon.deltas.$side $peak" >>"$results"
  done
done
rm -rf "$tmp/big-delta" "$tmp/big-full"
