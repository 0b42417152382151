// Which found files the user has picked for cleaning. Immutable: each change gives a new value,
// so React sees every change. Sizes are kept with the paths so the confirmation can say how many
// bytes will go without asking the program again.

export interface Pickable {
  path: string;
  size: number;
}

export type CheckState = "all" | "some" | "none";

export class Selection {
  private constructor(
    private readonly items: ReadonlyMap<string, number>,
    readonly bytes: number,
  ) {}

  static empty(): Selection {
    return new Selection(new Map(), 0);
  }

  get count(): number {
    return this.items.size;
  }

  has(path: string): boolean {
    return this.items.has(path);
  }

  paths(): string[] {
    return [...this.items.keys()];
  }

  toggle(file: Pickable): Selection {
    return this.set([file], !this.items.has(file.path));
  }

  /** Picks (on) or drops (off) every given file; files already in that state are unchanged. */
  set(files: readonly Pickable[], on: boolean): Selection {
    const next = new Map(this.items);
    let bytes = this.bytes;
    for (const f of files) {
      const had = next.get(f.path);
      if (on && had === undefined) {
        next.set(f.path, f.size);
        bytes += f.size;
      } else if (!on && had !== undefined) {
        next.delete(f.path);
        bytes -= had;
      }
    }
    return next.size === this.items.size && bytes === this.bytes ? this : new Selection(next, bytes);
  }

  /** Drops the given paths (for example those a cleanup removed). */
  without(paths: Iterable<string>): Selection {
    return this.set(
      [...paths].filter((p) => this.items.has(p)).map((p) => ({ path: p, size: 0 })),
      false,
    );
  }

  /** How much of a list is picked, for a "select this page" box. */
  stateOf(files: readonly Pickable[]): CheckState {
    let picked = 0;
    for (const f of files) if (this.items.has(f.path)) picked++;
    if (picked === 0) return "none";
    return picked === files.length ? "all" : "some";
  }
}

/** Number of pages for total rows at size rows a page (at least 1). */
export function pageCount(total: number, size: number): number {
  if (size <= 0) return 1;
  return Math.max(1, Math.ceil(total / size));
}
