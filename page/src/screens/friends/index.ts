// The home screens: friends and Trusted friends.
export { FriendsScreen, IdentityLine, NO_FRIENDS_TEXT, NO_ONE_TEXT, READING_FRIENDS_TEXT, addErrorText, waitingNote } from "./friends-screen";
export {
  ASKED_TEXT,
  NO_TRUSTED_TEXT,
  READING_TRUSTED_TEXT,
  REVOKE_NOTE,
  TRUSTED_DESCRIPTION,
  TrustedScreen,
  routeOf,
  trustedOrder,
  type Route,
} from "./trusted-screen";
