#!/usr/bin/env python3
"""Splits a `bench/boot_road.py --perf DIR` record of one boot by phase
and by where in the engine each sample falls.

    bench/boot_road_phases.py DIR/MACHINE-RUN.data [--threads] [--detail] [--freq=HZ]

Reads the phase marks beside the data (MACHINE-RUN.json) and the samples
with their call chains (`perf script`), and gives each sample one class:
the first frame from the leaf up whose function names a class (so a
memcpy the code generator calls counts as translation), the generated
code when the leaf is in the code buffer, the host kernel when no frame
of the engine names one. Prints per phase its wall time, the processor
time of the vCPU threads and of the rest of the engine (at the sampling
rate of the record, one sample a period), and the share of each class
in the vCPU threads' samples. The translation passes count as one class
and the host kernel as another unless --detail; --threads adds a line per
thread and phase; --freq gives the record's rate (default 1000).
"""
import collections
import json
import os
import re
import subprocess
import sys

# Ordered: the first class whose pattern matches a frame's function wins
# for that frame; frames are tried from the leaf up.
CLASSES = [
    ("tr.frontend", r"^(disas_|decode_|gen_|i386_tr_|x86_tr|translator_|tcg_gen_(?!code)|tcg_temp_|"
                    r"tcg_const|tcg_constant|tcg_emit_op|tcg_op_insert|x86_decode|decode|insn_|set_cc_op|"
                    r"moves_operand|record_mem_copy|get_pg_mode|translate_|x86_translate|"
                    r"translator_ld|cpu_ld[a-z0-9_]*_code)"),
    ("tr.optimize", r"^(tcg_optimize|fold_|finish_|init_ts_info|tcg_opt_|copy_propagat|reset_ts|"
                    r"swap_commutative|do_constant_folding|ts_are_copies|arg_is_)"),
    ("tr.liveness", r"^(liveness_pass|la_|reachable_code_pass|remove_label_use|tcg_op_remove)"),
    ("tr.regalloc+emit", r"^(tcg_reg_|tcg_out|temp_|tcg_gen_code|tcg_la|tcg_tb_|tcg_func_start|"
                         r"tcg_register_jit|tcg_target_|patch_reloc|tcg_code_|tgen_|tcg_emit|"
                         r"load_val|temp_load|tcg_regset)"),
    ("tr.block", r"^(tb_gen_code|tb_link_page|tb_page_add|setjmp_gen_code|tb_record|encode_search|"
                 r"tcg_tb_alloc|tb_htable_insert|tb_alloc)"),
    ("tb.invalidate", r"^(tb_invalidate|tb_phys_invalidate|do_tb_phys_invalidate|tb_remove|"
                      r"page_collection|notdirty|tb_flush|do_tb_flush|tb_jmp_unlink|"
                      r"tb_page_remove|code_bitmap|invalidate_page|build_page_bitmap)"),
    ("tb.lookup", r"^(tb_htable_lookup|tb_lookup|helper_lookup_tb_ptr|qht_|tb_cmp|tb_jmp_cache|"
                  r"tb_add_jump|tb_set_jmp_target|cpu_tb_exec|tb_hash|yht_|get_page_addr_code|"
                  r"tb_lock_page)"),
    ("softmmu", r"^(tlb_|victim_tlb|probe_access|helper_(ld|st)[a-z0-9_]*mmu|do_ld|do_st|"
                r"mmu_lookup|cpu_ld|cpu_st|x86_cpu_tlb_fill|get_physical_address|mmu_translate|"
                r"ptw_|x86_ptw|page_walk|tlb_fill|softmmu|store_helper|load_helper|"
                r"helper_ret_|helper_le_|full_(ld|st)|io_prepare|cpu_get_tb_cpu_state|"
                r"ld_page|st_page|prepare_host_addr|atomic_mmu_lookup)"),
    ("device+io", r"^(memory_region_|address_space_|flatview_|io_(read|write)|cpu_(in|out)[bwl]|"
                  r"helper_(in|out)[bwl]?|helper_rep_io|phys_page_find|memory_ldst|"
                  r"dispatch_|mmio_|portio_|ioport)"),
    ("exec loop", r"^(cpu_exec|cpu_handle_|tcg_cpu_exec|mttcg_|rr_cpu|cpu_loop_exit|"
                  r"tcg_handle_|cpu_exec_loop|siglongjmp|__longjmp|_longjmp|longjmp|tcg_run_once|"
                  r"tcg_mttcg|tcg_can_execute|cpu_thread_is_idle|yavo_process_cpu_events|"
                  r"yavo_mutex|check_for_breakpoints|x86_tcg_vcpu_of|tcg_vcpu_foreach|"
                  r"pthread_mutex|__GI___pthread_mutex|__sigsetjmp|__sigjmp_save|_longjmp_unwind|"
                  r"__libc_siglongjmp|__GI___pthread_cleanup_upto|x86_cpu_exec_|cpu_compute_eflags|"
                  r"x86_get_tb_cpu_state|cpus_get_elapsed)"),
    ("helpers", r"^helper_|^cc_compute|^compute_|^x86_|^do_"),
]
COMPILED = [(name, re.compile(pat)) for name, pat in CLASSES]


def group(name):
    """The coarse class of a class: the translation passes together, the
    host kernel together."""
    if name.startswith("tr."):
        return "translation"
    if name.startswith("host kernel"):
        return "host kernel"
    if name in ("libraries", "unknown", "engine, other"):
        return "other"
    return name


def classify(frames):
    """frames: [(sym, dso)] from the leaf up."""
    if not frames:
        return "unknown"
    sym, dso = frames[0]
    if "orvik-jit" in dso:
        return "generated code"
    kernel = "kernel" in dso
    for sym, dso in frames:
        if "orvik-jit" in dso:
            break
        for name, rx in COMPILED:
            if rx.search(sym):
                return ("host kernel in " + name) if kernel else name
    if kernel:
        return "host kernel"
    if "/orvik" in frames[0][1]:
        return "engine, other"
    return "libraries"


def perf_records(data, fields, head):
    """Yields (the match of HEAD on an event's first line, [the event's
    other lines: its stack]) for each event of `perf script` over DATA
    with FIELDS."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", fields],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    cur = None
    for line in out.splitlines():
        m = head.match(line)
        if m:
            if cur:
                yield cur
            cur = (m, [])
        elif cur and line.strip():
            cur[1].append(line)
    if cur:
        yield cur


def samples(data):
    head = re.compile(r"^(.*\S)\s+(\d+)\s+(\d+\.\d+):\s*$")
    frame = re.compile(r"^\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$")
    for m, lines in perf_records(data, "comm,tid,time,ip,sym,dso", head):
        frames = []
        for line in lines:
            f = frame.match(line)
            if f:
                sym = re.sub(r"\+0x[0-9a-f]+$", "", f.group(1)).replace("(anonymous namespace)::", "")
                frames.append((sym, f.group(2)))
        yield [m.group(1).strip(), float(m.group(3)), frames]


def phases(data):
    """The phases of the record DATA from the marks beside it: (names,
    wall seconds of each, phase_of) where phase_of(t) gives the index of
    the phase a monotonic time falls in, or None after the last."""
    with open(os.path.splitext(data)[0] + ".json") as f:
        rec = json.load(f)
    begin = rec["begin"]
    marks = sorted((v, k) for k, v in rec["marks"].items() if k != "cpu_s")
    bounds = [(0.0, "start")] + marks
    names = ["%s>%s" % (bounds[i][1], bounds[i + 1][1]) for i in range(len(bounds) - 1)]
    walls = [bounds[i + 1][0] - bounds[i][0] for i in range(len(bounds) - 1)]

    def phase_of(t):
        rel = t - begin
        for i in range(len(bounds) - 1):
            if rel < bounds[i + 1][0]:
                return i
        return None
    return names, walls, phase_of


def main():
    data = sys.argv[1]
    threads = "--threads" in sys.argv
    detail = "--detail" in sys.argv
    names, walls, phase_of = phases(data)

    vcpu = collections.defaultdict(collections.Counter)  # phase -> class -> n
    other = collections.defaultdict(collections.Counter)  # phase -> thread -> n
    per_thread = collections.defaultdict(collections.Counter)
    first = last = None
    for comm, t, frames in samples(data):
        first = t if first is None else min(first, t)
        last = t if last is None else max(last, t)
        p = phase_of(t)
        if p is None:
            continue
        per_thread[p][comm] += 1
        if "TCG" in comm or "CPU" in comm:
            vcpu[p][classify(frames)] += 1
        else:
            other[p][comm] += 1
    n_all = sum(sum(c.values()) for c in per_thread.values())
    # Samples are one a period of the record's rate; the rate is read off
    # the vCPU threads, which run most of the time.
    freq = None
    for arg in sys.argv[2:]:
        if arg.startswith("--freq="):
            freq = float(arg.split("=", 1)[1])
    freq = freq or 1000.0
    if not detail:
        for c in vcpu.values():
            for k in list(c):
                g = group(k)
                if g != k:
                    c[g] += c.pop(k)
    classes = collections.Counter()
    for c in vcpu.values():
        classes.update(c)
    order = [k for k, _ in classes.most_common()]
    width = max(len(n) for n in names + ["all"])
    print("%-*s %7s %7s %7s  " % (width, "phase", "wall_s", "vcpu_s", "rest_s") +
          "  ".join(order))
    rows = [(names[i], walls[i], vcpu[i], sum(other[i].values()), per_thread[i])
            for i in range(len(names))]
    rows.append(("all", sum(walls), classes, sum(sum(o.values()) for o in other.values()), None))
    for name, wall, c, o, threads_of in rows:
        v = sum(c.values())
        print("%-*s %7.2f %7.2f %7.2f  " % (width, name, wall, v / freq, o / freq) +
              "  ".join("%*.1f%%" % (max(len(k), 5) - 1, 100.0 * c[k] / v if v else 0)
                        for k in order))
        if threads and threads_of:
            for comm, n in threads_of.most_common():
                print("    %-20s %8.2f s" % (comm, n / freq))
    print("(%d samples in the phases)" % n_all)
    return 0


if __name__ == "__main__":
    sys.exit(main())
