// The treemap of one level of the size tree: each entry a rectangle whose area is its share of
// the level's bytes (d3-hierarchy's squarified layout, which keeps rectangles near square).
import { hierarchy, treemap, treemapSquarify } from "d3-hierarchy";
import type { DirEntry } from "./types";

export interface Tile {
  entry: DirEntry;
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Tiles of the entries in a width × height box; entries of no size take no room. */
export function layoutTreemap(entries: readonly DirEntry[], width: number, height: number): Tile[] {
  const sized = entries.filter((e) => e.size > 0);
  if (sized.length === 0 || width <= 0 || height <= 0) return [];
  type Node = { entry?: DirEntry; children?: Node[] };
  const root = hierarchy<Node>({ children: sized.map((entry) => ({ entry })) })
    .sum((n) => n.entry?.size ?? 0)
    .sort((a, b) => (b.value ?? 0) - (a.value ?? 0));
  treemap<Node>().tile(treemapSquarify).size([width, height]).paddingInner(2).round(true)(root);
  return root.leaves().map((leaf) => {
    const l = leaf as typeof leaf & { x0: number; y0: number; x1: number; y1: number };
    return { entry: l.data.entry!, x: l.x0, y: l.y0, width: l.x1 - l.x0, height: l.y1 - l.y0 };
  });
}

/** A part of a whole as a percentage with one decimal ("0.0%" of nothing). */
export function shareText(part: number, whole: number): string {
  if (!(whole > 0)) return "0.0%";
  return `${((part / whole) * 100).toFixed(1)}%`;
}
