# Sourced at the end of bench/p2p/run when it runs through the WAN lab (bench/p2p/wan):
# the lab is up, the two sharers still serve, client 3 reads. Uses run's variables.

# The rate of the reader whose log is $1: of a finished read, size over time; of a
# stopped one, its verified bytes over the time limit. MB/s.
wan_rate() {
  local line
  line=$(grep '^result=' "$1" | tail -n1)
  if [[ "$line" == result=unfinished* ]]; then
    awk -v l="$line" 'BEGIN { split(l, f, /[ =]/); printf "%.3f", f[4] / f[6] / 1e6 }'
  else
    awk -v b="$size" -v s="$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")" \
      'BEGIN { if (s > 0) printf "%.3f", b / s / 1e6; else print "-" }'
  fi
}

shaped=$("$python" -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["wan"]["rate_bps"] / 8e6))' \
  "$work/lab.json")
echo
echo "WAN lab: $P2P_WAN on every line (a peer is two lines away, a server one)"
printf '%-36s %10s %14s\n' "through the lines" "MB/s" "ratio to shaped"
for name in curl http one_peer two_peers; do
  case $name in
    curl) label="HTTP, curl"; rate="${mbps[curl]}";;
    http) label="HTTP, peer child (the engine)";;
    one_peer) label="P2P, one peer (goal >= 0.50)";;
    two_peers) label="P2P, two peers";;
  esac
  # The median over the reads of this source (a read cut by the time limit counts
  # what it verified).
  if [ "$name" != curl ]; then
    rate=$(median $(for log in "$work/c3-$name-"*.log; do wan_rate "$log"; echo; done))
  fi
  printf '%-36s %10s %14s\n' "$label" "$rate" \
    "$(awk -v a="$rate" -v b="$shaped" 'BEGIN { if (a + 0 > 0) printf "%.2f", a / b; else print "-" }')"
done

# Yielding: curl through client 3's line alone, then beside a read from the peers.
yield_seconds="${YIELD_SECONDS:-20}"
truncate -s 4G "$work/root/big.bin"
big_url="${url%/*}/big.bin"
curl_rate() {  # MB/s of a curl download of at most $yield_seconds seconds in client 3
  ip netns exec "$c3" curl -sS -o /dev/null --max-time "$yield_seconds" \
    -w '%{size_download} %{time_total}\n' "$big_url" 2>/dev/null |
    awk '{ if ($2 > 0) printf "%.2f", $1 / $2 / 1e6; else print "-" }' || true
}
alone=$(curl_rate)
forget_client3
P2P_READ_LIMIT=$((yield_seconds + 8)) run_reader "$c3" "$work/c3-yield" >"$work/yield.result" &
yield_reader=$!
sleep 3  # the read is under way
beside=$(curl_rate)
wait "$yield_reader" || true
echo
echo "curl through client 3's line alone:        $alone MB/s"
echo "curl beside a read from two peers:          $beside MB/s (the read: $(wan_rate "$work/c3-yield.log") MB/s)"
echo "curl keeps (goal >= 0.80):                  $(awk -v a="$beside" -v b="$alone" \
  'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }')"
