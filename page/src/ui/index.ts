// The UI kit: the small presentational components every screen draws with.
// They hold no data of their own beyond focus and open state.
export { Avatar, avatarLetter, avatarLetterSize, type AvatarProps } from "./avatar";
export { BrandMark, LogoLockup } from "./brand";
export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from "./button";
export { CountBadge, countText } from "./count-badge";
export { IconButton, type IconButtonProps } from "./icon-button";
export { KeyCap } from "./key-cap";
export { ModalDialog, type ModalDialogProps } from "./modal-dialog";
export { Popover, type PopoverProps } from "./popover";
export {
  ChannelRouteLine,
  RouteChip,
  RouteGlyph,
  RouteStrip,
  offlineLabel,
  routeColourClass,
  routeLabels,
  type ChannelRouteKind,
  type RouteKind,
  type RouteState,
} from "./route";
export { Separator } from "./separator";
export { Switch, type SwitchProps } from "./switch";
export { TextField, WrappingField, describedBy, type TextFieldProps, type WrappingFieldProps } from "./text-field";
export { classes, colourTokens, hasTextColourClass, type ColourToken } from "./tokens";
export * as icons from "./icons";
