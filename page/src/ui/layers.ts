// The open dialogs, popovers and the palette, oldest first. Each listens
// for Escape, and one Escape must close only the innermost one: a layer
// acts on it only while it is the last one open, and only if no other
// layer took that same key press first (the layer that took it may already
// be gone by the time a later listener hears the event).
const open: symbol[] = [];
const taken = new WeakSet<Event>();

export type Layer = {
  isInnermost: () => boolean;
  // takeEscape answers whether `event` is an Escape this layer should act
  // on, and if so claims it so that no other layer acts on it too.
  takeEscape: (event: KeyboardEvent | { key: string; nativeEvent: Event }) => boolean;
  close: () => void;
};

// openLayer registers a layer that has just opened.
export function openLayer(): Layer {
  const token = Symbol("layer");
  open.push(token);
  const isInnermost = () => open[open.length - 1] === token;
  return {
    isInnermost,
    takeEscape: (event) => {
      const native = "nativeEvent" in event ? event.nativeEvent : event;
      if (event.key !== "Escape" || taken.has(native) || !isInnermost()) {
        return false;
      }
      taken.add(native);
      return true;
    },
    close: () => {
      const at = open.indexOf(token);
      if (at >= 0) {
        open.splice(at, 1);
      }
    },
  };
}
