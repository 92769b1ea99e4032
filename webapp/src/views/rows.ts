// Which rows of a long table to put in the page: those in the viewport and a
// few on either side, so that scrolling shows rows at once while the page
// holds only a screenful of them, whatever the table's length.
export const OVERSCAN_ROWS = 10;

/** Rows first up to (not including) end. */
export interface RowWindow {
  first: number;
  end: number;
}

/**
 * The rows in view of a table of `count` rows of `rowHeight` pixels whose
 * first row starts `top` pixels below the top of a viewport `viewport`
 * pixels high (negative once scrolled past).
 */
export function rowsInView(top: number, viewport: number, rowHeight: number, count: number, overscan = OVERSCAN_ROWS): RowWindow {
  const clamp = (row: number) => Math.min(Math.max(row, 0), count);
  const first = clamp(Math.floor(-top / rowHeight) - overscan);
  const end = clamp(Math.ceil((viewport - top) / rowHeight) + overscan);
  return { first, end: Math.max(first, end) };
}
