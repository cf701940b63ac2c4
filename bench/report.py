"""Tables, target verdicts and plots from the stages' samples.

Every ratio compares engines measured side by side in the same stage (same process, same CPUs,
interleaved repetitions) and at the same thread count. The verdicts use the best time of each
engine; the median is shown beside it.
"""

from __future__ import annotations

import statistics
from dataclasses import dataclass
from pathlib import Path
from typing import Any

MODULE_CONFIGS = ("bare", "none", "r40", "r400")
PEERS = ("open3d", "trimesh")
CONFIG_TITLES = {"bare": "bare Lidar", "none": "no rules", "r40": "40 rules (full)",
                 "r400": "400 rules", "r40_cold": "40 rules, first scan after loading", "open3d": "open3d", "trimesh": "trimesh+embreex",
                 "limit_spin": "limit spin", "limit_pool": "limit pool"}


@dataclass
class Timing:
    best: float
    median: float
    count: int

    @staticmethod
    def of(samples: list[float] | None) -> Timing | None:
        if not samples:
            return None
        return Timing(min(samples), statistics.median(samples), len(samples))


def timing(entry: dict[str, Any], name: str) -> Timing | None:
    if name == "limit":
        spin, pool = timing(entry, "limit_spin"), timing(entry, "limit_pool")
        if spin is None or pool is None:
            return spin or pool
        return Timing(min(spin.best, pool.best), min(spin.median, pool.median),
                      min(spin.count, pool.count))
    return Timing.of(entry["samples"].get(name))


def counted(entry: dict[str, Any], name: str) -> bool:
    return entry.get("counted", {}).get(name, True)


def ratio(a: Timing | None, b: Timing | None) -> tuple[float, float] | None:
    """Throughput of a over throughput of b (time of b over time of a), best and median."""
    if a is None or b is None:
        return None
    return b.best / a.best, b.median / a.median


def fmt_ratio(r: tuple[float, float] | None) -> str:
    return "–" if r is None else f"{r[0]:.2f} ({r[1]:.2f})"


def fmt_rate(entry: dict[str, Any], name: str) -> str:
    t = timing(entry, name)
    if t is None:
        return "–"
    rays = entry["rays"]
    text = f"{rays / t.best / 1e6:.2f} ({rays / t.median / 1e6:.2f})"
    if name in PEERS and not counted(entry, name):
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


def stages_by(results: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return sorted(results, key=lambda s: (s["triangles"], s["threads"]))


def thread_label(stage: dict[str, Any], all_threads: int) -> str:
    return "1" if stage["threads"] == 1 else f"{stage['threads']} (all)"


# -------------------------------------------------------------------------------------------------
# Tables


def throughput_table(results: list[dict[str, Any]], set_name: str, all_threads: int) -> str:
    header = ["triangles", "T", "other load", "limit spin", "limit pool", "bare Lidar", "no rules",
              "40 rules", "400 rules", "40 rules cold", "open3d", "trimesh", "40 rules / limit",
              "400 / 40",
              "40 rules / open3d", "40 rules / trimesh"]
    rows = []
    for stage in stages_by(results):
        entry = stage["sets"].get(set_name)
        if entry is None:
            continue
        full = timing(entry, "r40")
        rows.append([
            f"{stage['triangles']:,}", thread_label(stage, all_threads),
            f"{stage.get('foreign_cpus', 0.0):.1f}",
            *(fmt_rate(entry, name) for name in
              ("limit_spin", "limit_pool", "bare", "none", "r40", "r400", "r40_cold", "open3d",
               "trimesh")),
            fmt_ratio(ratio(full, timing(entry, "limit"))),
            fmt_ratio(ratio(timing(entry, "r400"), full)),
            fmt_ratio(ratio(full, timing(entry, "open3d"))) if counted(entry, "open3d") else "–",
            fmt_ratio(ratio(full, timing(entry, "trimesh"))) if counted(entry, "trimesh") else "–",
        ])
    return table(header, rows)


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
              "harness korvex::Lidar", "open3d (first cast)", "trimesh (first cast)",
              "Lidar() / raw build"]
    rows = []
    for stage in stages_by(results):
        c = stage["construction"]

        def ms(name: str, c: dict[str, Any] = c) -> str:
            t = Timing.of(c.get(name))
            return "–" if t is None else f"{t.best * 1e3:.1f} ({t.median * 1e3:.1f})"

        module, raw = Timing.of(c.get("module")), Timing.of(c.get("harness_raw"))
        rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads), ms("module"),
                     ms("harness_raw"), ms("harness_device"), ms("harness_lidar"), ms("open3d"),
                     ms("trimesh"),
                     "–" if module is None or raw is None else
                     f"{module.best / raw.best:.2f} ({module.median / raw.median:.2f})"])
    return table(header, rows)


def memory_table(results: list[dict[str, Any]], all_threads: int) -> str:
    header = ["triangles", "T", "rays", "R x 20 bytes", "first scan after loading: extra",
              "ratio", "next scan: extra", "ratio"]
    rows = []
    for stage in stages_by(results):
        for probe in stage.get("memory", []):
            if "error" in probe or "first" not in probe:
                rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads),
                             probe["rays_name"], "–",
                             "failed: " + probe.get("error", "old format")[-80:], "–", "–", "–"])
                continue
            budget = probe["budget_bytes"]
            rows.append([f"{stage['triangles']:,}", thread_label(stage, all_threads),
                         f"{probe['rays']:,}", f"{budget:,}",
                         *(text for which in ("first", "next") for text in
                           (f"{probe[which]['extra_bytes']:,}",
                            f"{probe[which]['extra_bytes'] / budget:.3f}"))])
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

    def row(self) -> list[str]:
        state = "not measured" if self.met is None else ("met" if self.met else "**not met**")
        return [self.target, "; ".join(self.figures) or "–", state]


def _collect(checks: list[tuple[str, bool]]) -> tuple[list[str], bool | None]:
    if not checks:
        return [], None
    return [text for text, _ in checks], all(ok for _, ok in checks)


def verdicts(results: list[dict[str, Any]]) -> list[Verdict]:
    out = []
    multi = [s for s in results if s["threads"] > 1]
    single = [s for s in results if s["threads"] == 1]

    def over_sets(stages, name_a, name_b, threshold, set_names=("spin", "random"), peer=None):
        checks = []
        for stage in stages_by(stages):
            for set_name in set_names:
                entry = stage["sets"].get(set_name)
                if entry is None or (peer and (peer not in entry["samples"] or
                                               not counted(entry, peer))):
                    continue
                r = ratio(timing(entry, name_a), timing(entry, name_b))
                if r is None:
                    continue
                checks.append((f"{stage['triangles'] // 1000}k {set_name} T={stage['threads']}: "
                               f"{r[0]:.2f}", r[0] >= threshold))
        return _collect(checks)

    for stages, threshold, label in ((single, 0.9, "T=1"), (multi, 0.85, "T=all")):
        figures, met = over_sets(stages, "r40", "limit", threshold)
        out.append(Verdict(f"full-label scan >= {threshold}x the limit at {label}", figures, met))

    checks = []
    for stage in stages_by(results):
        entry = stage["sets"].get("spin")
        r = ratio(timing(entry, "r400"), timing(entry, "r40")) if entry else None
        if r is not None:
            checks.append((f"{stage['triangles'] // 1000}k T={stage['threads']}: {r[0]:.3f}",
                           abs(r[0] - 1.0) < 0.05))
    out.append(Verdict("400 instead of 40 regex rules change throughput by < 5%", *_collect(checks)))

    for stages, threshold, label, peer in ((single, 1.0, "T=1", "open3d"),
                                           (multi, 1.3, "T=all", "open3d"),
                                           (multi, 3.0, "T=all", "trimesh")):
        figures, met = over_sets(stages, "r40", peer, threshold, peer=peer)
        out.append(Verdict(f">= {threshold}x {CONFIG_TITLES[peer]} throughput at {label}",
                           figures, met))

    checks = []
    for stage in stages_by(results):
        for n in (1, 64):
            entry = stage["sets"].get(f"small_{n}")
            if not entry or "open3d" not in entry["samples"] or not counted(entry, "open3d"):
                continue
            full, o3d = timing(entry, "r40"), timing(entry, "open3d")
            checks.append((f"{stage['triangles'] // 1000}k {n} ray T={stage['threads']}: "
                           f"{full.best / o3d.best:.2f}", full.best <= 0.5 * o3d.best))
    out.append(Verdict("per-call cost for 1 and 64 rays <= 0.5x open3d's", *_collect(checks)))

    checks = []
    for stage in stages_by(results):
        c = stage["construction"]
        module, raw = Timing.of(c.get("module")), Timing.of(c.get("harness_raw"))
        if module and raw:
            checks.append((f"{stage['triangles'] // 1000}k T={stage['threads']}: "
                           f"{module.best / raw.best:.2f}", module.best <= 1.1 * raw.best))
    out.append(Verdict("scene construction <= 1.1x the harness's raw build", *_collect(checks)))

    for which, title in (("first", "first scan after loading the rules"),
                         ("next", "later scans")):
        checks = []
        for stage in stages_by(results):
            for probe in stage.get("memory", []):
                if which in probe:
                    share = probe[which]["extra_bytes"] / probe["budget_bytes"]
                    checks.append((f"{stage['triangles'] // 1000}k R={probe['rays']} "
                                   f"T={stage['threads']}: {share:.3f}", share <= 1.05))
        out.append(Verdict(f"peak extra memory of a scan <= R x 20 bytes + 5% ({title})",
                           *_collect(checks)))
    return out


def verdict_table(results: list[dict[str, Any]]) -> str:
    return table(["target", "figures (best-time ratio)", "verdict"],
                 [v.row() for v in verdicts(results)])


# -------------------------------------------------------------------------------------------------
# Plots


def plot(results: list[dict[str, Any]], out_dir: Path) -> list[Path]:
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
                     plots: list[Path]) -> str:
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
        "### Throughput: spinning frame (Mrays/s)",
        throughput_table(results, "spin", all_threads),
        "### Throughput: random incoherent rays (Mrays/s)",
        throughput_table(results, "random", all_threads),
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
    ]
    for path in plots:
        parts.append(f"![{path.stem}]({path.name})")
    return "\n\n".join(parts) + "\n"


BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"


def write_document(path: Path, generated: str, template: str) -> None:
    """Replaces the generated section of the document, keeping the hand-written text around it."""
    text = path.read_text() if path.exists() else template
    if BEGIN not in text or END not in text:
        text = template
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    path.write_text(head + BEGIN + "\n\n" + generated + "\n" + END + tail)
