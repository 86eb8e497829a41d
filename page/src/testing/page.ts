// A whole set of page stores over a FakeHost: the real facade, registry,
// dispatcher and event stream, freshly made for each test so that no state
// leaks from one test into the next.
import { EventStream, makeCommandLayer, makeFacade } from "../client/commands";
import { setFailureSink } from "../client/report";
import { EventDispatcher, StoreRegistry } from "../client/runtime";
import { invoke } from "../client/shell";
import type { AppConfig, DeviceDto, EngineStateDto, IdentityDto, ProfileDto, SessionDto } from "../client/types";
import { createPage, type UnreadSource } from "../stores/page";
import type { BuiltinRelay } from "../stores/relay";
import { FakeHost } from "./fake-host";

export const ID_A = "a".repeat(64);
export const ID_B = "b".repeat(64);
export const DEVICE = "d".repeat(32);
export const RELAY_ID = "0123456789abcdef".repeat(4);
export const RELAY_URL = "https://relay.test";

export const BUILTIN: BuiltinRelay = { url: RELAY_URL, id: RELAY_ID, fingerprint: RELAY_ID.slice(0, 16), override: false };

export function unlocked(identity: string, extra: Partial<EngineStateDto & { type: "unlocked" }> = {}): EngineStateDto {
  return { type: "unlocked", identity, device: DEVICE, relayRegistered: true, linkedDevice: false, ...extra };
}

export const IDENTITIES: IdentityDto[] = [
  { index: 0, identity: ID_A, username: "amy", active: true },
  { index: 1, identity: ID_B, username: "bee", active: false },
];

export function profile(identity: string, username: string): ProfileDto {
  return { identity, username, displayName: username, avatar: null, banner: null, theme: null, font: null };
}

export function sessionOf(identity: string, extra: Partial<SessionDto> = {}): SessionDto {
  return { identity, device: DEVICE, username: "amy", online: true, passwordAccount: true, notice: null, lost: [], ...extra };
}

export const DEVICES: DeviceDto[] = [{ id: DEVICE, thisDevice: true, createdAccount: true, addedAtMs: null }];

// settle lets every promise chain that waits on no timer and no held call
// run to its end.
export async function settle(): Promise<void> {
  for (let i = 0; i < 100; i += 1) {
    await Promise.resolve();
  }
}

export type TestPage = ReturnType<typeof makeTestPage>;

// makeTestPage installs a FakeHost whose engine is unlocked as `ID_A`
// (scripts can be replaced per test), and builds the stores over it.
export const UPDATE_ENDPOINT = "https://updates.test/orvane/latest.json";

export function makeTestPage(
  options: { builtin?: BuiltinRelay; unread?: UnreadSource; wide?: () => boolean; updateEndpoint?: string } = {},
) {
  const host = new FakeHost().install();
  host
    .answer("engine_state", { value: unlocked(ID_A) })
    .answer("list_identities", { value: IDENTITIES })
    .answer("signed_profile", { value: profile(ID_A, "amy") })
    .answer("list_devices", { value: DEVICES })
    // An identity with nobody in its lists yet.
    .answer("list_friends", { value: [] })
    .answer("groups", { value: [] })
    .answer("servers", { value: [] })
    .answer("room_summaries", { value: [] })
    .answer("pending_trust_requests", { value: [] })
    .answer("trust_state", { value: "none" })
    .answer("room_transport", { value: { type: "relayed" } })
    .answer("call_participants", { value: [] });
  // The host keeps what was saved and reads it back.
  let saved: AppConfig | null = null;
  host
    .answer("get_config", () => ({ value: saved }))
    .answer("save_config", (args) => {
      saved = args.config as AppConfig;
      return { value: null };
    });
  const commands = makeFacade(makeCommandLayer(invoke));
  const registry = new StoreRegistry();
  const names: string[] = [];
  const register = registry.register.bind(registry);
  registry.register = (registration) => {
    names.push(registration.name);
    return register(registration);
  };
  const dispatcher = new EventDispatcher(registry);
  const events = new EventStream(commands);
  const reported: Error[] = [];
  const restoreSink = setFailureSink((e) => reported.push(e));
  // Object URLs as the web engine would make them, with the type each
  // picture was given, and the ones freed.
  const objectUrls = { made: [] as { url: string; type: string }[], revoked: [] as string[] };
  const page = createPage({
    commands,
    events,
    registry,
    dispatcher,
    builtin: options.builtin ?? BUILTIN,
    updateEndpoint: options.updateEndpoint ?? UPDATE_ENDPOINT,
    objectUrls: {
      create: (blob) => {
        const url = `blob:test/${objectUrls.made.length}`;
        objectUrls.made.push({ url, type: blob.type });
        return url;
      },
      revoke: (url) => {
        objectUrls.revoked.push(url);
      },
    },
    ...(options.unread ? { unread: options.unread } : {}),
    ...(options.wide ? { wide: options.wide } : {}),
  });
  return {
    host,
    page,
    registry,
    dispatcher,
    names,
    reported,
    objectUrls,
    // count is how many calls of `cmd` reached the host.
    count: (cmd: string) => host.calls.filter((c) => c.cmd === cmd).length,
    // configure stands for a configuration saved before the page started.
    configure: (config: AppConfig | null) => {
      saved = config;
    },
    argsOf: (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    done: () => {
      restoreSink();
      FakeHost.uninstall();
    },
  };
}
