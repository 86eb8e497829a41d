// The app shell: what the window shows once the user is inside: the
// settings screen for the settings view, the main frame for every other.
import { useEffect, useLayoutEffect } from "react";
import { useScreens } from "../context";
import { handleShortcut } from "../../ui/shortcuts";
import { PaletteHost } from "../../ui/palette/host";
import { shortcutActions } from "../../ui/workspace";
import { MainFrame } from "../frame/main-frame";
import { SettingsScreen } from "../settings/screen";
import { UserPanelHost } from "../account/user-panel";
import { UpdateBannerHost } from "../settings/updates";

export function AppShell() {
  const { page, conversations } = useScreens();
  const settings = page.nav((s) => s.view.kind === "settings");

  // Every key press in the document goes to the shortcut handler, from the
  // first frame on: it is added before that frame is painted, since a
  // passive effect may run only after the user already sees the frame and
  // presses a key.
  useLayoutEffect(() => {
    const actions = shortcutActions(page);
    const listener = (event: KeyboardEvent) => handleShortcut(event, { actions, userAgent: navigator.userAgent, doc: document });
    document.addEventListener("keydown", listener);
    return () => document.removeEventListener("keydown", listener);
  }, [page]);

  // Going back never returns to a sign-in form.
  useEffect(() => {
    const clean = () => {
      const { history } = page.nav.getState();
      if (history.some((v) => v.kind === "auth")) {
        page.nav.setState({ history: history.filter((v) => v.kind !== "auth") });
      }
    };
    clean();
    return page.nav.subscribe(clean);
  }, [page]);

  // The first conversation opens once the lists have loaded, for a user who
  // has not moved yet and was not just told which identity is active.
  useEffect(() => {
    let wasLoaded = false;
    const check = () => {
      const loaded = conversations.loaded();
      const turned = loaded && !wasLoaded;
      wasLoaded = loaded;
      if (!turned) {
        return;
      }
      const { sayIdentity, history, view } = page.nav.getState();
      if (sayIdentity || history.length > 0 || view.kind !== "home" || view.page !== "friends") {
        return;
      }
      const first = conversations.list()[0];
      if (first !== undefined) {
        page.nav.getState().go({ kind: "dm", roomId: first.roomId });
      }
    };
    check();
    return conversations.subscribe(check);
  }, [page, conversations]);

  return (
    <>
      {settings ? (
        <SettingsScreen page={page} banner={<UpdateBannerHost page={page} />} />
      ) : (
        <MainFrame page={page} userPanel={<UserPanelHost page={page} />} />
      )}
      <PaletteHost page={page} />
    </>
  );
}
