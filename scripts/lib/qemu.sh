# Sourced by the scripts that program the emulated board (scripts/demo,
# bench/load/load-bench): QEMU's lm3s6965evb, paused at reset, its GDB stub on
# a free port of 127.0.0.1 and its UART0 in a file.
#
#   source "$root/scripts/lib/qemu.sh"
#   qemu_start KERNEL DIR [ARGS...] || exit 1   # sets qemu_port; UART0 goes to $qemu_uart; ARGS go to QEMU
#   qemu_wait_for_uart TEXT           # true once TEXT is on the UART (5 s at most)
#   qemu_stop                         # also safe when nothing runs
#   qemu_free_port                    # prints a free TCP port of 127.0.0.1

qemu_pid=
qemu_port=
qemu_uart=

# Starts QEMU with KERNEL as the flash contents (DIR keeps its UART and log
# files) and returns once its GDB port accepts connections. The port was free a
# moment before QEMU binds it; if another process took it meanwhile, QEMU exits
# and another port is tried.
qemu_start() {
  local kernel=$1 dir=$2
  qemu_uart=$dir/uart0.txt
  for _ in 1 2 3; do
    if qemu_try_start "$kernel" "$dir" "${@:3}"; then
      return 0
    fi
  done
  echo "QEMU did not open its GDB port:" >&2
  cat "$dir/qemu.log" >&2
  return 1
}

qemu_try_start() {
  local kernel=$1 dir=$2
  qemu_port=$(qemu_free_port)
  rm -f "$qemu_uart"
  # The flash starts as given, as on a blank chip; QEMU aborts if the core
  # locks up, so no core file for that.
  (
    ulimit -c 0
    exec qemu-system-arm -M lm3s6965evb -S -nographic -monitor none \
      -gdb "tcp:127.0.0.1:$qemu_port" -serial "file:$qemu_uart" -kernel "$kernel" "${@:3}" \
      </dev/null >"$dir/qemu.log" 2>&1
  ) &
  qemu_pid=$!
  # A connection that opens and closes while the board is paused leaves it paused.
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$qemu_port") 2>/dev/null; then
      return 0
    fi
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.05
  done
  qemu_stop
  return 1
}

qemu_stop() {
  if [ -n "$qemu_pid" ]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
  fi
}

qemu_wait_for_uart() {
  for _ in $(seq 100); do
    grep -q "$1" "$qemu_uart" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

qemu_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
