import { describe, expect, it } from "vitest";
import { KIND_CODES, errorText, isErrorKind, makeError, recordText } from "./errors";
import type { AppError } from "./types";

const INVALID = "Orvane cannot use what was entered. Check it and try again.";

describe("errorText", () => {
  const cases: { why: string; kind: string; input?: string | null; text: string }[] = [
    { why: "a kind with one text ignores the input", kind: "relay_username_taken", input: "username", text: "That username is taken. Try another." },
    { why: "invalid input without an input", kind: "invalid_input", input: null, text: INVALID },
    { why: "invalid input with no input argument", kind: "invalid_input", text: INVALID },
    {
      why: "the recovery phrase variant",
      kind: "invalid_input",
      input: "recoveryPhrase",
      text: "That recovery phrase is not valid. Check the 12 words and their order, then try again.",
    },
    {
      why: "the page's own picture variant",
      kind: "invalid_input",
      input: "picture",
      text: "Orvane cannot use that file as a picture. Choose a PNG, JPEG, WebP or GIF image of up to 2 MB.",
    },
    { why: "an input outside the six gives the default", kind: "invalid_input", input: "avatar", text: INVALID },
    { why: "a name of the prototype is no input", kind: "invalid_input", input: "toString", text: INVALID },
    { why: "an unknown kind gives the fallback", kind: "relay_something_new", input: "username", text: "Orvane could not finish that. Try again." },
    { why: "a name of the prototype is no kind", kind: "constructor", text: "Orvane could not finish that. Try again." },
    { why: "the seat limit has no text of its own", kind: "relay_seat_limit", text: "Orvane could not finish that. Try again." },
    {
      why: "a damaged store names damage on this device, not the disk's free space",
      kind: "store_damaged",
      text: "Part of what Orvane stored on this computer is damaged and could not be read. What still reads stays usable. If your account will not open, wipe this device, then sign in with your account name and password.",
    },
    { why: "a desktop kind", kind: "not_configured", text: "No relay is set up on this device yet. Connect to a relay to start." },
  ];
  for (const c of cases) {
    it(c.why, () => {
      expect(errorText(c.kind, c.input)).toBe(c.text);
    });
  }

  it("gives every known kind but the seat limit a text of its own", () => {
    for (const kind of Object.keys(KIND_CODES)) {
      expect(isErrorKind(kind)).toBe(true);
      expect(errorText(kind) === "Orvane could not finish that. Try again.", kind).toBe(kind === "relay_seat_limit");
    }
    expect(Object.keys(KIND_CODES)).toHaveLength(37);
    expect(new Set(Object.values(KIND_CODES)).size).toBe(37);
  });

  it("reads a record by its kind and field", () => {
    const record: AppError = { code: 7, kind: "invalid_input", message: "username too short", field: "username" };
    expect(recordText(record)).toBe("A username is 3 to 24 letters, numbers, dots or underscores.");
    expect(recordText({ ...record, field: null })).toBe(INVALID);
  });
});

describe("makeError", () => {
  const cases: { why: string; made: AppError; record: AppError }[] = [
    {
      why: "internal with a null field and a thrown failure's text",
      made: makeError("internal", null, "TypeError: x is undefined"),
      record: { code: 14, kind: "internal", message: "TypeError: x is undefined", field: null },
    },
    {
      why: "link_expired alone takes its default field and its words",
      made: makeError("link_expired"),
      record: { code: 21, kind: "link_expired", message: "link expired", field: "code" },
    },
    {
      why: "an explicit null field stays null",
      made: makeError("wrong_password", null),
      record: { code: 4, kind: "wrong_password", message: "wrong password", field: null },
    },
    {
      why: "a kind without a default field",
      made: makeError("not_configured", undefined, "no relay is configured yet"),
      record: { code: 2001, kind: "not_configured", message: "no relay is configured yet", field: null },
    },
    {
      why: "a field given explicitly wins over the default",
      made: makeError("relay_username_taken", "accountName"),
      record: { code: 1016, kind: "relay_username_taken", message: "relay username taken", field: "accountName" },
    },
  ];
  for (const c of cases) {
    it(c.why, () => {
      expect(c.made).toEqual(c.record);
      expect(Object.keys(c.made)).toEqual(["code", "kind", "message", "field"]);
    });
  }
});
