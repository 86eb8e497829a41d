import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ID_B, makeTestPage, settle, unlocked, type TestPage } from "../testing/page";
import { avatarKey, offersPreview, sniffPicture } from "./media";

const WHO = "1".repeat(64);
const ROOM = "c".repeat(32);
const MSG = "d".repeat(32);
const b64 = (...bytes: number[]) => btoa(String.fromCharCode(...bytes));
const PNG = [137, 80, 78, 71, 13, 10, 26, 10, 0];
const GIF = [71, 73, 70, 56, 57, 97, 1];
const WEBP = [82, 73, 70, 70, 1, 2, 3, 4, 87, 69, 66, 80];

describe("picture types by their first bytes", () => {
  const rows: [string, number[], string | null][] = [
    ["PNG", PNG, "image/png"],
    ["JPEG", [255, 216, 255, 224], "image/jpeg"],
    ["GIF", GIF, "image/gif"],
    ["WebP", WEBP, "image/webp"],
    ["RIFF that is not WebP", [82, 73, 70, 70, 1, 2, 3, 4, 87, 65, 86, 69], null],
    ["SVG markup", [...new TextEncoder().encode("<svg")], null],
    ["a PNG cut short", PNG.slice(0, 7), null],
    ["nothing", [], null],
  ];
  for (const [why, bytes, want] of rows) {
    it(`${why} → ${want}`, () => {
      expect(sniffPicture(new Uint8Array(bytes))).toBe(want);
    });
  }

  it("offers a preview only for a previewable picture type", () => {
    expect(offersPreview({ previewable: true, mediaType: "image/png" })).toBe(true);
    expect(offersPreview({ previewable: true, mediaType: "image/svg+xml" })).toBe(false);
    expect(offersPreview({ previewable: false, mediaType: "image/png" })).toBe(false);
  });
});

let t: TestPage;

beforeEach(async () => {
  vi.useFakeTimers();
  t = makeTestPage();
  await t.registry.resync();
});

afterEach(() => {
  cleanup();
  expect(t.reported).toEqual([]);
  t.done();
  vi.clearAllTimers();
  vi.useRealTimers();
});

const media = () => t.page.media;
const items = () => media().store.getState().items;

describe("the media cache", () => {
  it("two components showing one avatar make one avatar_of; when both go away the URL is revoked and the item gone", async () => {
    t.host.answer("avatar_of", { value: b64(...PNG) });
    function Avatar() {
      const item = media().useAvatar(WHO);
      return <span>{item?.state ?? "absent"}</span>;
    }
    const first = render(<Avatar />);
    const second = render(<Avatar />);
    await act(settle);
    expect(t.count("avatar_of")).toBe(1);
    expect(first.container.textContent).toBe("ready");
    expect(items()[avatarKey(WHO)]).toEqual({ state: "ready", url: "blob:test/0" });
    expect(t.objectUrls.made).toEqual([{ url: "blob:test/0", type: "image/png" }]);
    first.unmount();
    expect(t.objectUrls.revoked).toEqual([]);
    second.unmount();
    expect(t.objectUrls.revoked).toEqual(["blob:test/0"]);
    expect(items()[avatarKey(WHO)]).toBeUndefined();
  });

  it("a component showing an avatar across an identity change holds it again; going away frees the new picture", async () => {
    t.host.answer("avatar_of", { value: b64(...PNG) });
    function Avatar() {
      const item = media().useAvatar(WHO);
      return <span>{item?.state ?? "absent"}</span>;
    }
    const shown = render(<Avatar />);
    await act(settle);
    t.host.answer("engine_state", { value: unlocked(ID_B) });
    await act(() => t.registry.resync());
    await act(settle);
    expect(t.count("avatar_of")).toBe(2);
    expect(shown.container.textContent).toBe("ready");
    expect(items()).toEqual({ [avatarKey(WHO)]: { state: "ready", url: "blob:test/1" } });
    shown.unmount();
    expect(t.objectUrls.revoked).toEqual(["blob:test/0", "blob:test/1"]);
    expect(items()).toEqual({});
  });

  it("an attachment called image/png holding GIF bytes shows as image/gif; other bytes show nothing", async () => {
    t.host.answer("attachment_preview", (args) => ({ value: args.attachmentIndex === 0 ? b64(...GIF) : b64(60, 115, 118, 103) }));
    const releases = [0, 1].map((i) =>
      media().acquire(`attachment:${ROOM}:${MSG}:${i}`, media().loaders.attachment(ROOM, MSG, i)),
    );
    await settle();
    expect(items()[`attachment:${ROOM}:${MSG}:0`]).toMatchObject({ state: "ready" });
    expect(t.objectUrls.made.map((m) => m.type)).toEqual(["image/gif"]);
    expect(items()[`attachment:${ROOM}:${MSG}:1`]).toEqual({ state: "none" });
    releases.forEach((release) => release());
  });

  it("a reload keeps the old picture until the new one is ready, and a late earlier answer is ignored", async () => {
    t.host.answer("avatar_of", { value: b64(...PNG) });
    const release = media().acquire(avatarKey(WHO), media().loaders.avatar(WHO));
    await settle();
    t.host.hold("avatar_of");
    media().reloadAvatar(WHO);
    media().reloadAvatar(WHO);
    await settle();
    expect(items()[avatarKey(WHO)]).toEqual({ state: "ready", url: "blob:test/0" });
    const [earlier, later] = t.host.held("avatar_of");
    later!.release({ value: b64(...WEBP) });
    await settle();
    earlier!.release({ value: b64(...GIF) });
    await settle();
    expect(items()[avatarKey(WHO)]).toEqual({ state: "ready", url: "blob:test/1" });
    expect(t.objectUrls.made.map((m) => m.type)).toEqual(["image/png", "image/webp"]);
    expect(t.objectUrls.revoked).toEqual(["blob:test/0"]);
    release();
  });

  it("an identity change empties items, profiles and transfers; releases made before do nothing", async () => {
    t.host.answer("avatar_of", { value: b64(...PNG) });
    t.host.answer("profile_of", { value: null });
    t.host.hold("upload_file");
    const release = media().acquire(avatarKey(WHO), media().loaders.avatar(WHO));
    await t.page.people.getState().loadProfile(WHO);
    void t.page.transfers.getState().upload("/tmp/a.txt", () => undefined);
    await settle();
    expect(Object.keys(t.page.transfers.getState().transfers)).toHaveLength(1);
    t.host.answer("engine_state", { value: unlocked(ID_B) });
    await t.registry.resync();
    expect(items()).toEqual({});
    expect(t.objectUrls.revoked).toEqual(["blob:test/0"]);
    expect(t.page.people.getState().profiles).toEqual({});
    expect(t.page.transfers.getState().transfers).toEqual({});
    // The same key held again under the new identity is not let go by the
    // old release.
    const again = media().acquire(avatarKey(WHO), media().loaders.avatar(WHO));
    await settle();
    release();
    expect(items()[avatarKey(WHO)]).toMatchObject({ state: "ready" });
    again();
  });
});
