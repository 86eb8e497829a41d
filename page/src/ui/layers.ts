// The open dialogs and popovers, oldest first. Each listens to the whole
// document for Escape, and Escape must close only the innermost one, so a
// layer acts on it only while it is the last one open.
const open: symbol[] = [];

// openLayer registers a layer that has just opened and answers the
// functions that tell whether it is the innermost and that close it.
export function openLayer(): { isInnermost: () => boolean; close: () => void } {
  const token = Symbol("layer");
  open.push(token);
  return {
    isInnermost: () => open[open.length - 1] === token,
    close: () => {
      const at = open.indexOf(token);
      if (at >= 0) {
        open.splice(at, 1);
      }
    },
  };
}
