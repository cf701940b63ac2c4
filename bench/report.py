"""Tables, target verdicts and plots from the stages' samples.

Every ratio compares engines measured side by side in the same stage (same process, same CPUs,
interleaved repetitions) and at the same thread count. A verdict is met only when both the ratio of
best times and the median ratio reach the target. The median ratio is paired: every round times
each engine once, so the ratio is taken round by round and its median reported, which cancels the
machine's drift from one round to the next (seen at 10-25 % within a stage); where two engines do
not have a sample in every round, it falls back to the ratio of their medians.
"""

from __future__ import annotations

import statistics
from dataclasses import dataclass
from pathlib import Path
from typing import Any

MODULE_CONFIGS = ("bare", "none", "r40", "r400")
PEERS = ("open3d", "trimesh")
CONFIG_TITLES = {"bare": "bare Lidar", "none": "no rules", "r40": "40 rules (full)",
                 "r400": "400 rules", "r40_cold": "40 rules, first scan after loading",
                 "open3d": "open3d", "trimesh": "trimesh+embreex", "limit_spin": "limit spin",
                 "limit_share": "limit share", "limit_core": "limit core",
                 "limit_pool": "limit pool"}
LIMIT_FORMS = ("limit_spin", "limit_share", "limit_core", "limit_pool")
# The forms timed after a pause, each with its wake-up in the time.
PAUSED_LIMIT_FORMS = ("limit_share", "limit_core")


@dataclass
class Timing:
    best: float
    median: float
    count: int
    samples: tuple[float, ...] = ()  # one per round, in the order of the rounds

    @staticmethod
    def of(samples: list[float] | None) -> Timing | None:
        if not samples:
            return None
        return Timing(min(samples), statistics.median(samples), len(samples), tuple(samples))


# At one thread every form of the harness is the same serial loop on the calling thread; taking
# the fastest of four copies of one loop would measure the luck of the draw, not the kernel.
SERIAL_LIMIT_FORM = "limit_spin"


def timing(entry: dict[str, Any], name: str) -> Timing | None:
    """An engine's timing. "limit" is the harness's fastest bare loop: its form with the best
    median (at one thread, the serial loop), with that form's own best, median and samples;
    "limit@pause" the same among the forms timed after a pause."""
    if name in ("limit", "limit@pause"):
        if name == "limit" and entry.get("threads") == 1:
            return timing(entry, SERIAL_LIMIT_FORM)
        names = LIMIT_FORMS if name == "limit" else [f"{f}@pause" for f in PAUSED_LIMIT_FORMS]
        forms = [t for t in (timing(entry, form) for form in names) if t is not None]
        return min(forms, key=lambda t: t.median) if forms else None
    return Timing.of(entry["samples"].get(name))


def paired_median(a: Timing, b: Timing) -> float:
    """The median over rounds of b's time over a's in the same round; the ratio of the medians
    where the two were not timed in the same rounds."""
    if a.samples and len(a.samples) == len(b.samples):
        return statistics.median(tb / ta for ta, tb in zip(a.samples, b.samples, strict=True))
    return b.median / a.median


def annotate(results: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """Each ray set's entry told its stage's thread count, which the limit's form depends on."""
    for stage in results:
        for entry in stage.get("sets", {}).values():
            entry["threads"] = stage["threads"]
    return results


def counted(entry: dict[str, Any], name: str) -> bool:
    return entry.get("counted", {}).get(name.split("@")[0], True)


def ratio(a: Timing | None, b: Timing | None) -> tuple[float, float] | None:
    """Throughput of a over throughput of b (time of b over time of a): of the best times, and
    the paired median."""
    if a is None or b is None:
        return None
    return b.best / a.best, paired_median(a, b)


def fmt_ratio(r: tuple[float, float] | None) -> str:
    return "–" if r is None else f"{r[0]:.2f} ({r[1]:.2f})"


def fmt_rate(entry: dict[str, Any], name: str) -> str:
    t = timing(entry, name)
    if t is None:
        return "–"
    rays = entry["rays"]
    text = f"{rays / t.best / 1e6:.2f} ({rays / t.median / 1e6:.2f})"
    if name.split("@")[0] in PEERS and not counted(entry, name):
        text += " †"
    return text


def fmt_us(entry: dict[str, Any], name: str) -> str:
    t = timing(entry, name)
    if t is None:
        return "–"
    text = f"{t.best * 1e6:.1f} ({t.median * 1e6:.1f})"
    if name in PEERS and not counted(entry, name):
        text += " †"
    return text


def table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def stages_by(results: list[dict[str, Any]], busy: bool | None = False) -> list[dict[str, Any]]:
    """Stages by size and thread count: the idle ones, the busy ones, or (None) all."""
    chosen = [s for s in annotate(results) if busy is None or bool(s.get("busy")) == busy]
    return sorted(chosen, key=lambda s: (s["triangles"], s["threads"], s.get("busy", 0)))


def thread_label(stage: dict[str, Any], all_threads: int) -> str:
    label = f"{stage['threads']} (all)" if stage["threads"] == all_threads > 1 else \
        str(stage["threads"])
    return label + (f", {stage['busy']} busy" if stage.get("busy") else "")


# -------------------------------------------------------------------------------------------------
# Tables


def throughput_table(results: list[dict[str, Any]], set_name: str, all_threads: int,
                     busy: bool | None = False) -> str:
    header = ["triangles", "T", "other load", "limit spin", "limit share", "limit core",
              "limit pool",
              "bare Lidar", "no rules", "40 rules", "400 rules", "40 rules cold", "open3d",
              "trimesh", "40 rules / limit", "400 / 40", "40 rules / open3d",
              "40 rules / trimesh"]
    rows = []
    for stage in stages_by(results, busy):
        entry = stage["sets"].get(set_name)
        if entry is None:
            continue
        full = timing(entry, "r40")
        rows.append([
            f"{stage['triangles']:,}", thread_label(stage, all_threads),
            f"{stage.get('foreign_cpus', 0.0):.1f}",
            *(fmt_rate(entry, name) for name in
              ("limit_spin", "limit_share", "limit_core", "limit_pool", "bare", "none", "r40",
               "r400", "r40_cold", "open3d", "trimesh")),
            fmt_ratio(ratio(full, timing(entry, "limit"))),
            fmt_ratio(ratio(timing(entry, "r400"), full)),
            fmt_ratio(ratio(full, timing(entry, "open3d"))) if counted(entry, "open3d") else "–",
            fmt_ratio(ratio(full, timing(entry, "trimesh"))) if counted(entry, "trimesh") else "–",
        ])
    return table(header, rows)


def paused_table(results: list[dict[str, Any]], set_name: str, all_threads: int) -> str:
    header = ["triangles", "T", "limit share", "limit core", "bare Lidar", "40 rules", "open3d",
              "40 rules / open3d", "40 rules / limit"]
    rows = []
    for stage in stages_by(results, None):
        entry = stage["sets"].get(set_name)
        if entry is None or "r40@pause" not in entry["samples"]:
            continue
        full = timing(entry, "r40@pause")
        rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads),
                     *(fmt_rate(entry, f"{name}@pause") for name in
                       ("limit_share", "limit_core", "bare", "r40", "open3d")),
                     fmt_ratio(ratio(full, timing(entry, "open3d@pause")))
                     if counted(entry, "open3d") else "–",
                     fmt_ratio(ratio(full, timing(entry, "limit@pause")))])
    return table(header, rows)


def end_to_end_table(results: list[dict[str, Any]], all_threads: int) -> str:
    header = ["triangles", "T", "scan_with_info (ms)", "korvex_tools.scan (ms)",
              "tools / scan_with_info", "both pictures of a 64-channel frame (s)"]
    rows = []
    for stage in stages_by(results):
        if "end_to_end" not in stage:
            continue
        bare, tools = (Timing.of(stage["end_to_end"].get(n)) for n in ("r40", "tools"))
        pictures = Timing.of(stage.get("pictures"))
        rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads),
                     f"{bare.best * 1e3:.1f} ({bare.median * 1e3:.1f})",
                     f"{tools.best * 1e3:.1f} ({tools.median * 1e3:.1f})",
                     f"{tools.best / bare.best:.2f} ({paired_median(bare, tools):.2f})",
                     "–" if pictures is None else f"{pictures.best:.2f} ({pictures.median:.2f})"])
    return table(header, rows)


def streams_table(results: list[dict[str, Any]]) -> str:
    header = ["triangles", "rays", "single-ray loop (ms)", "form", "rays bit-identical",
              "time (ms)", "speed-up"]
    rows = []
    for stage in stages_by(results):
        for set_name, answer in stage.get("streams", {}).items():
            single = answer["single"]["best"]
            for form, result in answer.items():
                if not isinstance(result, dict) or "identical" not in result:
                    continue
                best = result["seconds"]["best"]
                rows.append([f"{stage['triangles']:,}", set_name, f"{single * 1e3:.1f}", form,
                             f"{result['identical']:,} of {answer['rays']:,}",
                             f"{best * 1e3:.1f}", f"{single / best:.2f}"])
    return table(header, rows)


def holes_table(extra: dict[str, Any]) -> str:
    rows = []
    engines = ("korvex", "open3d", "trimesh+embreex")
    for row in extra.get("holes", []):
        rows.append([row["scene"], f"{row['rays']:,}",
                     *("–" if row[e] is None else f"{row[e]:,}" for e in engines)])
    return table(["scene", "rays", *(f"{e} misses" for e in engines)], rows)


def per_call_table(results: list[dict[str, Any]], all_threads: int) -> str:
    header = ["triangles", "T", "rays per call", "limit spin", "limit pool", "bare Lidar",
              "40 rules", "open3d", "trimesh", "40 rules / open3d (cost)"]
    rows = []
    for stage in stages_by(results):
        for name in sorted((n for n in stage["sets"] if n.startswith("small_")),
                           key=lambda n: int(n.split("_")[1])):
            entry = stage["sets"][name]
            full, o3d = timing(entry, "r40"), timing(entry, "open3d")
            cost = "–" if full is None or o3d is None or not counted(entry, "open3d") else \
                f"{full.best / o3d.best:.2f} ({full.median / o3d.median:.2f})"
            rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads),
                         str(entry["rays"]),
                         *(fmt_us(entry, n) for n in
                           ("limit_spin", "limit_pool", "bare", "r40", "open3d", "trimesh")),
                         cost])
    return table(header, rows)


def construction_table(results: list[dict[str, Any]], all_threads: int) -> str:
    header = ["triangles", "T", "korvex.Lidar()", "harness raw build", "of which device",
              "harness korvex::Lidar", "korvex.Lidar(), the process's only one",
              "open3d (first cast)", "trimesh (first cast)", "Lidar() / raw build"]
    rows = []
    for stage in stages_by(results):
        c = stage["construction"]

        def ms(name: str, c: dict[str, Any] = c) -> str:
            t = Timing.of(c.get(name))
            return "–" if t is None else f"{t.best * 1e3:.1f} ({t.median * 1e3:.1f})"

        module, raw = Timing.of(c.get("module")), Timing.of(c.get("harness_raw"))
        rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads), ms("module"),
                     ms("harness_raw"), ms("harness_device"), ms("harness_lidar"),
                     ms("module_alone"), ms("open3d"), ms("trimesh"),
                     "–" if module is None or raw is None else
                     f"{module.best / raw.best:.2f} ({paired_median(raw, module):.2f})"])
    return table(header, rows)


def allocated_bytes(measured: dict[str, Any]) -> int:
    """The peak extra memory of a scan without the code it paged in from files (results written
    before that was recorded count it all as allocated)."""
    return measured["extra_bytes"] - measured.get("file_bytes", 0)


def memory_table(results: list[dict[str, Any]], all_threads: int) -> str:
    header = ["triangles", "T", "rays", "R x 20 bytes", "first scan after loading: extra",
              "of it code paged in", "allocated / (R x 20)", "next scan: extra",
              "of it code paged in", "allocated / (R x 20)"]
    rows = []
    for stage in stages_by(results):
        for probe in stage.get("memory", []):
            if "error" in probe or "first" not in probe:
                rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads),
                             probe["rays_name"], "–",
                             "failed: " + probe.get("error", "old format")[-80:], *["–"] * 5])
                continue
            budget = probe["budget_bytes"]
            rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads),
                         f"{probe['rays']:,}", f"{budget:,}",
                         *(text for which in ("first", "next") for text in
                           (f"{probe[which]['extra_bytes']:,}",
                            f"{probe[which]['file_bytes']:,}" if "file_bytes" in probe[which]
                            else "–",
                            f"{allocated_bytes(probe[which]) / budget:.3f}"))])
    return table(header, rows)


def agreement_table(results: list[dict[str, Any]], all_threads: int) -> str:
    header = ["triangles", "T", "rays", "engine", "hit/miss agree", "distance agree", "counted"]
    rows = []
    for stage in stages_by(results):
        for set_name, entry in stage["sets"].items():
            for engine, summary in entry.get("agreement", {}).items():
                rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads), set_name,
                             CONFIG_TITLES.get(engine, engine),
                             f"{summary['hit_miss_agree'] * 100:.3f} %",
                             f"{summary['distance_agree'] * 100:.3f} %",
                             "yes" if entry["counted"][engine] else "no"])
    return table(header, rows)


def rules_table(results: list[dict[str, Any]], all_threads: int) -> str:
    stages = [s for s in stages_by(results) if len(s.get("regex_rules", {})) > 2]
    if not stages:
        return ""
    header = ["triangles", "T", "limit", "no rules"]
    names = sorted(stages[0]["regex_rules"], key=lambda n: stages[0]["regex_rules"][n])
    header += [f"{stages[0]['regex_rules'][n]} rules" for n in names]
    rows = []
    for stage in stages:
        entry = stage["sets"]["spin"]
        rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads),
                     fmt_rate(entry, "limit"), fmt_rate(entry, "none"),
                     *(fmt_rate(entry, n) for n in names)])
    return table(header, rows)


def label_paths_table(results: list[dict[str, Any]], all_threads: int) -> str:
    keys = ["total_hits", "face_src", "object_src", "regex_match", "legacy_match", "unclassified",
            "default_applied"]
    rows = []
    for stage in stages_by(results):
        if stage["threads"] != 1:
            continue
        for set_name in ("spin", "random"):
            entry = stage["sets"].get(set_name)
            if entry and "label_paths" in entry:
                paths = entry["label_paths"]
                rows.append([f"{stage['triangles']:,}", set_name, f"{entry['rays']:,}",
                             *(f"{paths.get(k, 0):,}" for k in keys)])
    return table(["triangles", "rays", "R", *keys], rows)


# -------------------------------------------------------------------------------------------------
# Targets


@dataclass
class Verdict:
    target: str
    figures: list[str]
    met: bool | None  # None: not measured
    kernel: list[str] | None = None  # the bare loop's figures where it is itself below the target

    def row(self) -> list[str]:
        state = "not measured" if self.met is None else ("met" if self.met else "**not met**")
        if self.kernel:
            state += "; the bare loop itself: " + ", ".join(self.kernel)
        return [self.target, "; ".join(self.figures) or "–", state]


def _collect(checks: list[tuple[str, bool]]) -> tuple[list[str], bool | None]:
    if not checks:
        return [], None
    return [text for text, _ in checks], all(ok for _, ok in checks)


def _short(stage: dict[str, Any]) -> str:
    return (f"{stage['triangles'] // 1000}k T={stage['threads']}"
            f"{' busy' if stage.get('busy') else ''}")


def verdicts(results: list[dict[str, Any]]) -> list[Verdict]:
    out = []
    all_threads = max(s["threads"] for s in results)

    def at(threads: int | None, busy: bool | None = False) -> list[dict[str, Any]]:
        return [s for s in stages_by(results, busy) if threads is None or s["threads"] == threads]

    def compare(title, stages, name_a, name_b, threshold, set_names=("spin", "random"),
                limit_name=None):
        """Throughput of a over b >= threshold, best and median; for a peer target, the bare
        loop's own ratio where the target failed and the bare loop is below it too."""
        figures, met, kernel = [], [], []
        for stage in stages:
            for set_name in set_names:
                entry = stage["sets"].get(set_name)
                if entry is None or not counted(entry, name_b):
                    continue
                r = ratio(timing(entry, name_a), timing(entry, name_b))
                if r is None:
                    continue
                ok = r[0] >= threshold and r[1] >= threshold
                figures.append(f"{_short(stage)} {set_name}: {r[0]:.2f} ({r[1]:.2f})")
                met.append(ok)
                if not ok and limit_name:
                    k = ratio(timing(entry, limit_name), timing(entry, name_b))
                    if k is not None and min(k) < threshold:
                        kernel.append(f"{_short(stage)} {set_name} {k[0]:.2f} ({k[1]:.2f})")
        out.append(Verdict(title, figures, all(met) if met else None, kernel or None))

    for busy, where in ((False, "idle"), (True, "two CPUs busy")):
        for pause, how in (("", "back to back"), ("@pause", "after a pause")):
            compare(f"T=all, {how}, {where}: full-label scan >= 1.0x open3d", at(all_threads, busy),
                    f"r40{pause}", f"open3d{pause}", 1.0, limit_name=f"limit{pause}")
    for pause, how in (("", "back to back"), ("@pause", "after a pause")):
        compare(f"T=all, {how}: full-label scan >= 0.9x the fastest bare loop",
                at(all_threads, None), f"r40{pause}", f"limit{pause}", 0.9)
    compare("stretch: T=all, back to back, idle: >= 1.2x open3d", at(all_threads), "r40",
            "open3d", 1.2, limit_name="limit")
    compare("T=1: full-label scan >= 0.95x the limit on the spinning frame", at(1), "r40",
            "limit", 0.95, set_names=("spin",))
    compare("T=1: full-label scan >= 0.9x the limit on random rays", at(1), "r40", "limit", 0.9,
            set_names=("random",))
    compare("T=1: full-label scan >= 1.0x open3d", at(1), "r40", "open3d", 1.0,
            limit_name="limit")
    if any(s["threads"] == 4 for s in results) and all_threads != 4:
        compare("T=4: full-label scan >= 1.0x open3d", at(4), "r40", "open3d", 1.0,
                limit_name="limit")
    compare("first scan after loading the rules >= 0.8x a warm scan", at(None), "r40_cold",
            "r40", 0.8)

    checks = []
    for stage in stages_by(results):
        entry = stage["sets"].get("spin")
        r = ratio(timing(entry, "r400"), timing(entry, "r40")) if entry else None
        if r is not None:
            checks.append((f"{_short(stage)}: {r[1]:.3f}", abs(r[1] - 1.0) <= 0.05))
    out.append(Verdict("400 against 40 rules within 5% (medians, spinning frame)",
                       *_collect(checks)))

    checks = []
    for stage in stages_by(results):
        if "end_to_end" in stage:
            bare, tools = (Timing.of(stage["end_to_end"].get(n)) for n in ("r40", "tools"))
            best, median = tools.best / bare.best, paired_median(bare, tools)
            checks.append((f"{_short(stage)}: {best:.2f} ({median:.2f})",
                           best <= 1.1 and median <= 1.1))
    out.append(Verdict("korvex_tools.scan end to end <= 1.1x the bare scan_with_info",
                       *_collect(checks)))
    checks = []
    for stage in stages_by(results):
        pictures = Timing.of(stage.get("pictures"))
        if pictures is not None:
            checks.append((f"{_short(stage)}: {pictures.best:.2f} s ({pictures.median:.2f} s)",
                           pictures.best <= 0.1 and pictures.median <= 0.1))
    out.append(Verdict("both pictures of a 64-channel frame (135,552 rays) <= 0.1 s", *_collect(checks)))

    checks = []
    for stage in stages_by(results):
        c = stage.get("construction", {})
        module, raw = Timing.of(c.get("module")), Timing.of(c.get("harness_raw"))
        if module and raw:
            best, median = module.best / raw.best, paired_median(raw, module)
            checks.append((f"{_short(stage)}: {best:.2f} ({median:.2f})",
                           best <= 1.1 and median <= 1.1))
    out.append(Verdict("scene construction <= 1.1x the harness's raw build", *_collect(checks)))

    for which, title in (("first", "first scan after loading the rules"),
                         ("next", "later scans")):
        checks = []
        for stage in stages_by(results):
            for probe in stage.get("memory", []):
                if which in probe:
                    share = allocated_bytes(probe[which]) / probe["budget_bytes"]
                    checks.append((f"{_short(stage)} R={probe['rays']}: {share:.3f}",
                                   share <= 1.05))
        out.append(Verdict(f"peak extra memory a scan allocates (code paged in left out) <= "
                           f"R x 20 bytes + 5% ({title})",
                           *_collect(checks)))
    return out


def verdict_table(results: list[dict[str, Any]]) -> str:
    return table(["target", "figures: best (median)", "verdict"],
                 [v.row() for v in verdicts(results)])


# -------------------------------------------------------------------------------------------------
# Plots


def plot(results: list[dict[str, Any]], out_dir: Path) -> list[Path]:
    annotate(results)
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    plain = FuncFormatter(lambda value, _: f"{value:g}")

    def readable(ax) -> None:
        # Plain numbers on the logarithmic rate axis rather than powers of ten.
        ax.yaxis.set_major_formatter(plain)
        ax.yaxis.set_minor_formatter(plain)
        ax.tick_params(axis="y", which="minor", labelsize=7)

    written = []
    thread_counts = sorted({s["threads"] for s in results})
    lines = ("limit", "bare", "none", "r40", "r400", "open3d", "trimesh")
    titles = dict(CONFIG_TITLES, limit="limit (faster bare loop)")
    fig, axes = plt.subplots(2, len(thread_counts), figsize=(6 * len(thread_counts), 9),
                             squeeze=False)
    for col, threads in enumerate(thread_counts):
        stages = [s for s in stages_by(results) if s["threads"] == threads]
        for row, set_name in enumerate(("spin", "random")):
            ax = axes[row][col]
            for name in lines:
                xs, ys = [], []
                for stage in stages:
                    entry = stage["sets"].get(set_name)
                    t = timing(entry, name) if entry else None
                    if t is not None and (name not in PEERS or counted(entry, name)):
                        xs.append(stage["triangles"])
                        ys.append(entry["rays"] / t.best / 1e6)
                if xs:
                    ax.plot(xs, ys, marker="o", label=titles[name],
                            linestyle="--" if name in PEERS else "-")
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xlabel("triangles")
            ax.set_ylabel("Mrays/s (best)")
            readable(ax)
            ax.set_title(f"{'spinning frame' if set_name == 'spin' else 'random rays'}, T={threads}")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=8)
    fig.tight_layout()
    path = out_dir / "throughput_vs_size.png"
    fig.savefig(path, dpi=100)
    plt.close(fig)
    written.append(path)

    stages = [s for s in stages_by(results) if len(s.get("regex_rules", {})) > 2]
    if stages:
        fig, ax = plt.subplots(figsize=(7, 5))
        for stage in stages:
            entry = stage["sets"]["spin"]
            names = sorted(stage["regex_rules"], key=lambda n: stage["regex_rules"][n])
            xs = [stage["regex_rules"][n] for n in names]
            ys = [entry["rays"] / timing(entry, n).best / 1e6 for n in names]
            line, = ax.plot(xs, ys, marker="o", label=f"T={stage['threads']} labelled scan")
            limit = timing(entry, "limit")
            ax.axhline(entry["rays"] / limit.best / 1e6, color=line.get_color(), linestyle=":",
                       label=f"T={stage['threads']} limit")
            none = timing(entry, "none")
            ax.axhline(entry["rays"] / none.best / 1e6, color=line.get_color(), linestyle="--",
                       alpha=0.6, label=f"T={stage['threads']} no rules")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("regular-expression rules on names")
        ax.set_ylabel("Mrays/s (best)")
        readable(ax)
        ax.set_title(f"spinning frame, {stages[0]['triangles']:,} triangles")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
        fig.tight_layout()
        path = out_dir / "throughput_vs_rules.png"
        fig.savefig(path, dpi=100)
        plt.close(fig)
        written.append(path)
    return written


# -------------------------------------------------------------------------------------------------
# The document


def results_markdown(results: list[dict[str, Any]], run_info: dict[str, Any],
                     plots: list[Path], extra: dict[str, Any] | None = None) -> str:
    extra = extra or {}
    all_threads = max(s["threads"] for s in results)
    peers = results[0]["peers"]
    parts = [
        f"Run of {run_info['date']} at commit `{run_info['commit']}` on {run_info['machine']}, "
        f"{run_info['cores']} CPUs; {run_info['reps']} repetitions after one warm-up round, "
        f"at most {run_info['budget']:g} s of timed runs per engine and ray set "
        f"(slower engines keep fewer samples: {run_info['mode']}).",
        "Peers: " + "; ".join(f"{k}: {v}" for k, v in peers.items()) + ".",
        "Other load: CPUs that processes other than the benchmark kept busy during the stage, "
        "on average; the all-CPU figures suffer first when it is above zero.",
        "Figures are best (median); rates in million rays per second, ratios are throughput "
        "over throughput (cost over cost for the per-call table), each pair measured side by "
        "side in one stage at equal thread counts. † marks a peer whose hits did not agree with "
        "the harness's, whose times therefore count for nothing.",
        "### Targets",
        verdict_table(results),
        "### Throughput: spinning frame, back to back (Mrays/s)",
        throughput_table(results, "spin", all_threads),
        "### Throughput: random incoherent rays, back to back (Mrays/s)",
        throughput_table(results, "random", all_threads),
        "### Two CPUs kept busy by spinning processes, back to back (Mrays/s)",
        "Spinning frame:",
        throughput_table(results, "spin", all_threads, busy=True),
        "Random rays:",
        throughput_table(results, "random", all_threads, busy=True),
        "### Each scan after an idle pause of 20-50 ms (Mrays/s)",
        "Spinning frame:",
        paused_table(results, "spin", all_threads),
        "Random rays:",
        paused_table(results, "random", all_threads),
        "### korvex_tools.scan end to end against the bare scan_with_info (spinning frame)",
        end_to_end_table(results, all_threads),
    ]
    rules = rules_table(results, all_threads)
    if rules:
        parts += ["### Throughput against rule count: spinning frame (Mrays/s)", rules]
    parts += [
        "### Per-call cost (microseconds per call)",
        per_call_table(results, all_threads),
        "### Scene construction (milliseconds)",
        construction_table(results, all_threads),
        "### Peak extra memory of one full-label scan",
        memory_table(results, all_threads),
        "### How the full configuration labels the hits (one scan, T=1)",
        label_paths_table(results, all_threads),
        "### Agreement with the harness's hits",
        agreement_table(results, all_threads),
        "### The kernel's streams and packets against the single-ray query (T=1)",
        streams_table(results),
        "### Holes on the no-holes scenes (rays that should all hit)",
        holes_table(extra),
        "### CPU time of an idle Lidar",
        idle_text(extra),
    ]
    for path in plots:
        parts.append(f"![{path.stem}]({path.name})")
    return "\n\n".join(parts) + "\n"


def idle_text(extra: dict[str, Any]) -> str:
    idle = extra.get("idle")
    if not idle:
        return "Not measured."
    if "error" in idle:
        return f"The probe failed: {idle['error'][-200:]}"
    return (f"A Lidar with {idle['threads']} threads that has just cast a batch of 262,144 rays: "
            f"{idle['cpu_seconds_first_second'] * 1e3:.1f} ms of CPU time in the first second "
            f"(the workers' bounded spin), then {idle['cpu_seconds_idle'] * 1e3:.1f} ms over "
            f"{idle['seconds']:g} s of idling.")


BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"


def write_document(path: Path, generated: str, template: str) -> None:
    """Replaces the generated section of the document, keeping the hand-written text around it."""
    text = path.read_text() if path.exists() else template
    if BEGIN not in text or END not in text:
        text = template
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    path.write_text(head + BEGIN + "\n\n" + generated + "\n" + END + tail)
