#!/usr/bin/env bash
# Instructions per band cell of the CUDA score kernels' register rows, for the throughput model in
# docs/performance.md: compiles bench/gpu_cell_probe.cu for one architecture at two band widths and prints
# the PTX instructions and the SASS instructions (code bytes / 16) that the extra columns add, per
# column, with the registers of each kernel of src/kernels/cuda_kernels.cu.
# usage: bench/gpu_instruction_count.sh [ARCH]   (default sm_80; needs nvcc, readelf and python3)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-sm_80}
nvcc=${CUDACXX:-$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)}
narrow=16
wide=32
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
flags=(-Isrc -O3 -std=c++17 --fmad=false -arch="$arch" -DTW_PROBE_NARROW=$narrow -DTW_PROBE_WIDE=$wide)
"$nvcc" "${flags[@]}" -ptx bench/gpu_cell_probe.cu -o "$out/probe.ptx"
"$nvcc" "${flags[@]}" -cubin bench/gpu_cell_probe.cu -o "$out/probe.cubin"
readelf -S -W "$out/probe.cubin" 2>/dev/null | grep '\.text\.' >"$out/sections" || true
python3 - "$out/probe.ptx" "$out/sections" $narrow $wide <<'PY'
import re, sys
ptx, sections, narrow, wide = open(sys.argv[1]).read(), open(sys.argv[2]).read(), int(sys.argv[3]), int(sys.argv[4])
def ptx_count(kind, nb):
    for m in re.finditer(r'\.entry (\S+)\((.*?)\n\}', ptx, re.S):
        if f'probe_{kind}ILj{nb}E' in m.group(1):
            return sum(1 for l in m.group(2).split('\n')
                       if re.match(r'\s+(@%p\d+\s+)?[a-z]', l) and not l.strip().startswith(('.', '//')))
def sass_count(kind, nb):
    for l in sections.split('\n'):
        m = re.search(r'\.text\.(\S+)\s+\S+\s+\S+\s+\S+\s+([0-9a-f]+)', l)
        if m and f'probe_{kind}ILj{nb}E' in m.group(1):
            return int(m.group(2), 16) // 16
for kind in ('local', 'global'):
    p = (ptx_count(kind, wide) - ptx_count(kind, narrow)) / (wide - narrow)
    s = (sass_count(kind, wide) - sass_count(kind, narrow)) / (wide - narrow)
    print(f'{kind}: {p:.1f} PTX and {s:.1f} SASS instructions of code per band column: its cell in the '
          f'row loop and its one-off set-up (widths {narrow} and {wide})')
PY
"$nvcc" -Isrc -O3 -std=c++17 --fmad=false -arch="$arch" -DTW_HAVE_CUDA=1 -cubin src/kernels/cuda_kernels.cu \
  -o "$out/kernels.cubin" -Xptxas -v 2>&1 |
  sed -n -e 's/.*Compiling entry function .*[0-9]\([A-Z][A-Za-z0-9_]*\)_kernel.*/\1/p' \
    -e 's/.*Used \([0-9]*\) registers.*/  \1 registers/p' | paste -d' ' - -
