import { describe, expect, it } from "vitest";
import { INVITATION_WINDOW_MS, invitationWaiting } from "./limits";

describe("a call invitation", () => {
  const at = 1_000_000;
  it.each([
    { why: "just arrived", invitation: { atMs: at }, now: at, inCall: false, joining: false, waits: true },
    { why: "at the window's last moment", invitation: { atMs: at }, now: at + INVITATION_WINDOW_MS, inCall: false, joining: false, waits: true },
    { why: "past the window", invitation: { atMs: at }, now: at + INVITATION_WINDOW_MS + 1, inCall: false, joining: false, waits: false },
    { why: "this device is in that call", invitation: { atMs: at }, now: at, inCall: true, joining: false, waits: false },
    { why: "this device is joining that call", invitation: { atMs: at }, now: at, inCall: false, joining: true, waits: false },
    { why: "none was received", invitation: null, now: at, inCall: false, joining: false, waits: false },
    { why: "none is kept for the room", invitation: undefined, now: at, inCall: false, joining: false, waits: false },
  ])("waits or not: $why", ({ invitation, now, inCall, joining, waits }) => {
    expect(invitationWaiting(invitation, now, inCall, joining)).toBe(waits);
  });
});
