"""simrun.plot: a run's frame drawn as simrun's plot draws it, with matplotlib."""
from __future__ import annotations

import os
import re
from typing import Any, Dict, List, Optional, Sequence, Union


def _layout_of(frame: Any) -> Dict[str, Any]:
    """The frame's plot layout from run(), or one made from its column names."""
    layout = frame.attrs.get("simrun_plot")
    if layout is not None:
        return layout
    panels: List[Dict[str, Any]] = []
    by_name: Dict[str, Dict[str, Any]] = {}
    for column in frame.columns:
        name = re.sub(r"\[\d+\]$", "", str(column))
        if name not in by_name:
            by_name[name] = {"block": name, "heading": name, "axis_label": name, "columns": []}
            panels.append(by_name[name])
        by_name[name]["columns"].append(column)
    width = max((len(p["columns"]) for p in panels), default=0)
    return {"title": "", "time_label": frame.index.name or "time", "panels": panels,
            "legend": [f"element {e}" for e in range(width)] if width > 1 else [], "legend_title": "elements",
            "default_blocks": [p["block"] for p in panels]}


def plot(frame: Any, blocks: Optional[Sequence[int]] = None, *,
         file: Union[None, str, "os.PathLike[str]"] = None) -> Any:
    """Draws a frame from :func:`simrun.run` as simrun's plot does.

    One panel per block, one line per element, a shared time axis, the
    block's heading and column name, a legend of the elements and the run's
    title. ``blocks`` chooses panels (default: what ``simrun --plot`` draws:
    levels 81, 33, 49, 25 and 65, or the chosen columns); ``file`` also saves
    the figure (.png, .svg, .pdf). Returns the matplotlib Figure.

    Needs matplotlib; the rest of the package works without it.
    """
    try:
        import matplotlib.pyplot as plt
    except ImportError as e:  # the package works without matplotlib
        raise ImportError("simrun.plot needs matplotlib (Debian: python3-matplotlib)") from e

    if getattr(frame, "index", None) is not None and frame.index.name == "case":
        raise TypeError("plot draws a run's frame over time, and this table has a row per case (a sweep's); "
                        "draw a measure against an input with pandas instead, as "
                        "table.plot.scatter(x=282, y=\"V49[0].peak\")")
    layout = _layout_of(frame)
    wanted = list(layout["default_blocks"]) if blocks is None else list(blocks)
    panels = [p for p in layout["panels"] if p["block"] in wanted]
    missing = [b for b in wanted if b not in [p["block"] for p in panels]]
    if missing:
        raise ValueError(f"plot: the frame holds no block {missing[0]}")
    panels.sort(key=lambda p: wanted.index(p["block"]))

    figure, axes = plt.subplots(len(panels), 1, sharex=True, squeeze=False,
                                figsize=(10, 0.8 + 2.1 * len(panels)))
    time = frame.index.to_numpy()
    width = max((len(p["columns"]) for p in panels), default=0)
    # Elements in order along a sequential scale, as simrun's plot draws them.
    colours = plt.get_cmap("viridis")([0.9 * e / max(1, width - 1) for e in range(width)])
    for ax, panel in zip(axes[:, 0], panels):
        for e, column in enumerate(panel["columns"]):
            label = layout["legend"][e] if e < len(layout["legend"]) else str(column)
            ax.plot(time, frame[column].to_numpy(), linewidth=1.2, color=colours[e], label=label)
        ax.set_title(panel["heading"], loc="left", fontsize="medium")
        ax.set_ylabel(panel["axis_label"])
        ax.grid(True, linewidth=0.3)
    axes[-1, 0].set_xlabel(layout.get("time_label", "time"))
    if len(time) > 1:
        axes[-1, 0].set_xlim(time[0], time[-1])
    right = 1.0
    if layout["legend"]:
        handles, labels = axes[0, 0].get_legend_handles_labels()
        right = 0.84
        figure.legend(handles, labels, loc="upper left", bbox_to_anchor=(right, 1.0 - 0.6 / figure.get_figheight()),
                      frameon=False, title=layout.get("legend_title"), alignment="left")
    if layout["title"]:
        figure.suptitle(layout["title"])
    figure.tight_layout(rect=(0, 0, right, 1.0))
    if file is not None:
        figure.savefig(os.fspath(file))
    return figure
