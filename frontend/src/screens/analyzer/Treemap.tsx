// The level shown as a treemap: one tile per entry, sized by its bytes; a folder with something
// inside opens on click or Enter.
import { makeStyles, tokens } from "@fluentui/react-components";
import { formatBytes } from "../../lib/format";
import { layoutTreemap } from "../../lib/treemap";
import type { DirEntry } from "../../lib/types";

const MAP_WIDTH = 1000;
const MAP_HEIGHT = 320;
const TILE_COLORS = ["#3a86c8", "#4f9d69", "#c77d3a", "#8e6cc2", "#c0505a", "#3aa6a6", "#a0a03a", "#6b7fa3"];

const useStyles = makeStyles({
  map: { position: "relative", width: "100%", aspectRatio: `${MAP_WIDTH} / ${MAP_HEIGHT}`, overflow: "hidden" },
  tile: {
    position: "absolute",
    boxSizing: "border-box",
    padding: "4px 6px",
    overflow: "hidden",
    color: "#fff",
    fontSize: tokens.fontSizeBase200,
    lineHeight: tokens.lineHeightBase200,
    borderRadius: tokens.borderRadiusSmall,
    border: "none",
    textAlign: "left",
    verticalAlign: "top",
    display: "flex",
    flexDirection: "column",
    alignItems: "flex-start",
  },
  tileOpen: { cursor: "pointer", ":hover": { filter: "brightness(1.15)" } },
  ellipsis: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
});

export function Treemap({ entries, onEnter }: { entries: DirEntry[]; onEnter: (e: DirEntry) => void }) {
  const s = useStyles();
  const tiles = layoutTreemap(entries, MAP_WIDTH, MAP_HEIGHT);
  if (tiles.length === 0) return null;
  return (
    <div className={s.map} role="group" aria-label="空间分布图" data-testid="treemap">
      {tiles.map((t, i) => {
        const opens = t.entry.isDir && t.entry.hasChild;
        return (
          <div
            key={t.entry.path}
            className={`${s.tile} ${opens ? s.tileOpen : ""}`}
            data-tile={t.entry.path}
            title={`${t.entry.path}\n${formatBytes(t.entry.size)}`}
            role={opens ? "button" : undefined}
            tabIndex={opens ? 0 : undefined}
            onClick={() => onEnter(t.entry)}
            onKeyDown={(e) => e.key === "Enter" && onEnter(t.entry)}
            style={{
              left: `${(t.x / MAP_WIDTH) * 100}%`,
              top: `${(t.y / MAP_HEIGHT) * 100}%`,
              width: `${(t.width / MAP_WIDTH) * 100}%`,
              height: `${(t.height / MAP_HEIGHT) * 100}%`,
              backgroundColor: TILE_COLORS[i % TILE_COLORS.length],
            }}
          >
            {t.width > 60 && t.height > 28 && (
              <>
                <span className={s.ellipsis}>{t.entry.name}</span>
                <span>{formatBytes(t.entry.size)}</span>
              </>
            )}
          </div>
        );
      })}
    </div>
  );
}
