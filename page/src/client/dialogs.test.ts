import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { attachmentDialogs, openDialog } from "./dialogs";
import { FakeHost } from "../testing/fake-host";

let host: FakeHost;
beforeEach(() => {
  host = new FakeHost().install();
});
afterEach(() => FakeHost.uninstall());

describe("attachment dialogs", () => {
  it("ask for one file and no folder, titled as the attach button, and answer its path", async () => {
    host.answer("plugin:dialog|open", { value: "C:\\Users\\amy\\report.pdf" });
    expect(await attachmentDialogs.open()).toBe("C:\\Users\\amy\\report.pdf");
    expect(host.calls).toEqual([
      { cmd: "plugin:dialog|open", args: { options: { multiple: false, directory: false, title: "Attach a file" } } },
    ]);
  });

  it("propose the file name when saving, titled as the save button", async () => {
    host.answer("plugin:dialog|save", { value: "/home/amy/photo.jpg" });
    expect(await attachmentDialogs.save("photo.jpg")).toBe("/home/amy/photo.jpg");
    expect(host.calls).toEqual([
      { cmd: "plugin:dialog|save", args: { options: { defaultPath: "photo.jpg", title: "Save photo.jpg" } } },
    ]);
  });

  it.each([
    { why: "a cancelled open", cmd: "plugin:dialog|open", answer: { value: null } },
    { why: "an open that could not be shown", cmd: "plugin:dialog|open", answer: { text: "the dialog could not be shown" } },
    { why: "an open answering a list", cmd: "plugin:dialog|open", answer: { value: ["a", "b"] } },
    { why: "a cancelled save", cmd: "plugin:dialog|save", answer: { value: null } },
    { why: "a save that could not be shown", cmd: "plugin:dialog|save", answer: { error: { code: 1, kind: "internal" } } },
  ])("answer nothing for $why", async ({ cmd, answer }) => {
    host.answer(cmd, answer);
    const chosen = cmd.endsWith("open") ? await attachmentDialogs.open() : await attachmentDialogs.save("x.txt");
    expect(chosen).toBeNull();
  });

  it("answer nothing outside the shell without calling anything", async () => {
    FakeHost.uninstall();
    expect(await attachmentDialogs.open()).toBeNull();
    expect(await attachmentDialogs.save("x.txt")).toBeNull();
    expect(host.calls).toEqual([]);
  });
});

describe("the open dialog", () => {
  it("answers a list when many files are asked for", async () => {
    host.answer("plugin:dialog|open", { value: ["a.txt", "b.txt"] });
    expect(await openDialog({ multiple: true, directory: false, filters: [{ name: "Text", extensions: ["txt"] }] })).toEqual(["a.txt", "b.txt"]);
    expect(host.calls[0]!.args).toEqual({ options: { multiple: true, directory: false, filters: [{ name: "Text", extensions: ["txt"] }] } });
  });
});
