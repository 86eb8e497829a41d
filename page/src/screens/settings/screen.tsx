// The settings screen: which section the navigation store's view shows,
// who may see the owner's section, where Back leads, and what fills each
// section.
import type { ReactNode } from "react";
import type { Page } from "../../stores/page";
import { AccountSection } from "./account";
import { AppearanceSection, RelaySection, VoiceSection } from "./app-sections";
import { DevicesSection } from "./devices";
import { IdentitiesSection } from "./identities";
import { AdminSection } from "./admin";
import { useRelayOwner } from "./owner";
import { backTarget, currentSection } from "./sections";
import { KeyboardSection, SettingsShell } from "./shell";
import { UpdatesSection } from "./updates";

export type SettingsScreenProps = {
  page: Page;
  // banner is drawn above the title line: the update bar once updates
  // can be installed from here.
  banner?: ReactNode;
};

function SectionContent({ page, section }: { page: Page; section: string }) {
  switch (section) {
    case "account":
      return <AccountSection page={page} />;
    case "identities":
      return <IdentitiesSection page={page} />;
    case "voice":
      return <VoiceSection page={page} />;
    case "appearance":
      return <AppearanceSection page={page} />;
    case "keyboard":
      return <KeyboardSection />;
    case "relay":
      return <RelaySection page={page} />;
    case "admin":
      return <AdminSection page={page} />;
    case "devices":
      return <DevicesSection page={page} />;
    case "updates":
      return <UpdatesSection page={page} />;
    default:
      return null;
  }
}

export function SettingsScreen({ page, banner }: SettingsScreenProps) {
  const view = page.nav((s) => s.view);
  const identity = page.session.store((s) => s.me?.identity ?? "");
  const username = page.session.store((s) => s.me?.username ?? "");
  const owner = useRelayOwner(page, identity, username);
  const section = currentSection(view, owner);

  const back = () => {
    const { history, go } = page.nav.getState();
    go(backTarget(history));
  };

  return (
    <SettingsShell
      current={section}
      owner={owner}
      onSelect={(id) => page.nav.getState().go({ kind: "settings", section: id })}
      onBack={back}
      banner={banner}
    >
      <SectionContent key={`${section}:${identity}`} page={page} section={section} />
    </SettingsShell>
  );
}
