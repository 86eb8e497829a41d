// Server records for tests: a view owned by someone, with channels, the
// four built-in roles and members, and its list entry.
import type { ChannelDto, ChannelKindDto, RoleDto, ServerInfoDto, ServerViewDto } from "../client/types";

export const OWNER_ROLE = "0".repeat(30) + "01";
export const ADMIN_ROLE = "0".repeat(30) + "02";
export const MODERATOR_ROLE = "0".repeat(30) + "03";
export const MEMBER_ROLE = "0".repeat(30) + "04";

export const BUILTIN_ROLES: RoleDto[] = [
  { id: OWNER_ROLE, name: "Owner", permissions: 255, builtIn: true },
  { id: ADMIN_ROLE, name: "Admin", permissions: 254, builtIn: true },
  { id: MODERATOR_ROLE, name: "Moderator", permissions: 199, builtIn: true },
  { id: MEMBER_ROLE, name: "Member", permissions: 7, builtIn: true },
];

export function channel(id: string, name: string, kind: ChannelKindDto = "text", extra: Partial<ChannelDto> = {}): ChannelDto {
  return { id, name, kind, parent: null, private: false, permissions: 7, pinned: [], ...extra };
}

export function serverView(id: string, name: string, owner: string, extra: Partial<ServerViewDto> = {}): ServerViewDto {
  return {
    id,
    name,
    owner,
    channels: [],
    roles: BUILTIN_ROLES,
    members: [{ identity: owner, roles: [OWNER_ROLE, MEMBER_ROLE], permissions: 255 }],
    banned: [],
    myPermissions: 7,
    active: true,
    removedBy: null,
    ...extra,
  };
}

export function serverInfo(server: string, name: string, extra: Partial<ServerInfoDto> = {}): ServerInfoDto {
  return { server, name, active: true, ready: true, ...extra };
}
