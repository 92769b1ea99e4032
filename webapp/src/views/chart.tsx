// One rate chart (uPlot): a filled line over the chosen window, x labelled
// with the local time of day.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { useEffect, useRef } from "preact/hooks";
import { timeOfDayOf } from "../format";

const HEIGHT = 150;

export function RateChart({ title, times, values, color }: { title: string; times: number[]; values: number[]; color: string }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);

  useEffect(() => {
    const el = box.current!;
    const chart = new uPlot(
      {
        width: Math.max(el.clientWidth, 200),
        height: HEIGHT,
        legend: { show: false },
        cursor: { y: false, points: { size: 6 } },
        scales: { x: { time: false }, y: { range: (_u, _min, max) => [0, Math.max(1, max * 1.15)] } },
        axes: [
          {
            stroke: "#6b7280",
            grid: { stroke: "#eef0f3" },
            ticks: { stroke: "#e5e7eb" },
            space: 70,
            values: (_u, splits) => splits.map((seconds) => timeOfDayOf(seconds * 1000)),
          },
          { stroke: "#6b7280", grid: { stroke: "#eef0f3" }, ticks: { stroke: "#e5e7eb" }, size: 44 },
        ],
        series: [{}, { stroke: color, width: 2, fill: `${color}22`, points: { show: false } }],
      },
      [times, values],
      el,
    );
    plot.current = chart;
    const resize = new ResizeObserver(() => chart.setSize({ width: Math.max(el.clientWidth, 200), height: HEIGHT }));
    resize.observe(el);
    return () => {
      resize.disconnect();
      chart.destroy();
    };
  }, []);

  useEffect(() => {
    plot.current?.setData([times, values]);
  }, [times, values]);

  const current = values.length ? values[values.length - 1] : 0;
  return (
    <div class="card chart" data-chart={title}>
      <div class="chart-head">
        <span>{title}</span>
        <strong>{Number(current.toFixed(3))}</strong>
      </div>
      <div ref={box} />
    </div>
  );
}
