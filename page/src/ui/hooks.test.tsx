import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { settleAll } from "../screens/testing";
import { ID_A, makeTestPage, settle, type TestPage } from "../testing/page";
import { useNames, usePictures } from "./helpers";

const FRIEND = "f".repeat(64);
const STRANGER = "5".repeat(64);
const PNG = btoa(String.fromCharCode(137, 80, 78, 71, 13, 10, 26, 10, 0));

let t: TestPage;
beforeEach(async () => {
  t = makeTestPage();
  await t.registry.resync();
  await settle();
  t.page.lists.store.setState({ friends: [{ identity: FRIEND, username: "fay", state: "friends" }] as never });
});
afterEach(() => {
  cleanup();
  t.done();
});

describe("the names hook", () => {
  it("loads each other id once per id set and names them as they arrive", async () => {
    t.host.answer("profile_of", { value: { identity: STRANGER, username: "sam", displayName: "", avatar: null } });
    const asked: string[] = [];
    const load = t.page.people.getState().loadProfile;
    t.page.people.setState({
      loadProfile: (id: string) => {
        asked.push(id);
        return load(id);
      },
    });
    const seen: string[][] = [];
    function Names({ ids }: { ids: string[] }) {
      const { nameOf } = useNames(t.page, ids);
      seen.push(ids.map(nameOf));
      return null;
    }
    const view = render(<Names ids={[ID_A, FRIEND, STRANGER]} />);
    expect(seen[0]).toEqual(["amy", "fay", "5555 5555"]);
    await settleAll();
    view.rerender(<Names ids={[STRANGER, FRIEND, ID_A, STRANGER]} />);
    await settleAll();
    expect(asked.sort()).toEqual([FRIEND, STRANGER].sort());
    expect(seen[seen.length - 1]).toEqual(["sam", "fay", "amy", "sam"]);
  });
});

describe("the pictures hook", () => {
  it("holds the pictures of the id set, redraws only on a real change and lets go when its user goes", async () => {
    t.host.answer("avatar_of", { value: PNG });
    let draws = 0;
    let last: Readonly<Record<string, string>> = {};
    function Pictures({ ids }: { ids: string[] }) {
      last = usePictures(t.page, ids);
      draws += 1;
      return null;
    }
    const view = render(<Pictures ids={[FRIEND, FRIEND]} />);
    await settleAll();
    expect(t.count("avatar_of")).toBe(1);
    expect(Object.keys(last)).toEqual([FRIEND]);
    const before = draws;
    // An unrelated cache entry changes nothing this hook shows.
    act(() => {
      const release = t.page.media.acquire("other", () => Promise.resolve(null));
      release();
    });
    await settleAll();
    expect(draws).toBe(before);
    view.unmount();
    expect(t.page.media.store.getState().items).toEqual({});
  });
});
