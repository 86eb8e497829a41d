// isComposingKey answers whether a key press belongs to an input method's
// composition, and so must be left to it. WebKit sends the Enter that
// commits a candidate after `compositionend`, with `isComposing` already
// false but with the key code 229 every input-method key carries.
export function isComposingKey(event: { nativeEvent: KeyboardEvent } | KeyboardEvent): boolean {
  const native = "nativeEvent" in event ? event.nativeEvent : event;
  return native.isComposing || native.keyCode === 229;
}
