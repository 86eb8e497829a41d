// Whether the relay takes the active identity as its owner. No page record
// carries that mark, so the only way to know is to ask the relay for what
// only its owner may read: an answer means owner, the relay's refusal of a
// non-owner means not owner. The relay names its owner by username, so the
// answer is kept per identity and username for as long as the page is
// loaded: an identity that takes another username is asked again at once,
// and the Admin section follows without a restart. A failure that says
// nothing about ownership (the relay unreachable, say) is forgotten, so the
// next opening of settings asks again.
import { useEffect } from "react";
import { commands, type Facade } from "../../client/commands";
import { makeStore, type PageStore } from "../../client/runtime";

export type OwnerAnswer = "owner" | "notOwner";

export type OwnerStoreState = {
  // known holds the kept answers by ownerKey.
  known: Record<string, OwnerAnswer>;
  // asking holds the keys whose question is on its way.
  asking: Record<string, true>;
};

// ownerKey is what an answer is kept under: the identity with its username.
export const ownerKey = (identity: string, username: string): string => `${identity}\n${username}`;

export type OwnerCheck = {
  store: PageStore<OwnerStoreState>;
  // check asks for `identity` going by `username` unless that answer is
  // kept or on its way.
  check(identity: string, username: string): Promise<void>;
  // isOwner answers the kept answer; unknown counts as not.
  isOwner(identity: string, username: string): boolean;
};

export function createOwnerCheck(commands: Pick<Facade, "adminStats">): OwnerCheck {
  const store = makeStore<OwnerStoreState>(() => ({ known: {}, asking: {} }));

  const settle = (key: string, answer: OwnerAnswer | null) => {
    store.setState((s) => {
      const asking = { ...s.asking };
      delete asking[key];
      return answer === null ? { asking } : { asking, known: { ...s.known, [key]: answer } };
    });
  };

  const check = async (identity: string, username: string): Promise<void> => {
    const key = ownerKey(identity, username);
    const { known, asking } = store.getState();
    if (identity === "" || known[key] !== undefined || asking[key] !== undefined) {
      return;
    }
    store.setState((s) => ({ asking: { ...s.asking, [key]: true } }));
    const answer = await commands.adminStats();
    if (answer.status === "ok") {
      settle(key, "owner");
    } else if (answer.error.kind === "relay_seat_limit") {
      settle(key, "notOwner");
    } else {
      settle(key, null);
    }
  };

  return { store, check, isOwner: (identity, username) => store.getState().known[ownerKey(identity, username)] === "owner" };
}

// One check per loaded page: its stores are made once per load, so keying
// by them keeps the answers of one page load (and of one test) apart from
// the next.
const checks = new WeakMap<object, OwnerCheck>();

// ownerCheckOf answers the owner check that belongs to `page`.
export function ownerCheckOf(page: object, facade: Pick<Facade, "adminStats"> = commands): OwnerCheck {
  let found = checks.get(page);
  if (found === undefined) {
    found = createOwnerCheck(facade);
    checks.set(page, found);
  }
  return found;
}

// useRelayOwner answers whether `identity`, going by `username`, is the
// relay's owner, asking once when the settings screen first opens for it and
// again when the username changes. Until the answer it is not.
export function useRelayOwner(page: object, identity: string, username: string): boolean {
  const check = ownerCheckOf(page);
  const owner = check.store((s) => s.known[ownerKey(identity, username)] === "owner");
  useEffect(() => {
    void check.check(identity, username);
  }, [check, identity, username]);
  return owner;
}
