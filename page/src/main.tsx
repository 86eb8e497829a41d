import "./styles.css";
import "./screens/screens.css";
import "./screens/settings/settings.css";
import { screens } from "./screens";
import { PageRoot } from "./screens/start/root";
import { mount } from "./mount";

mount(document, <PageRoot screens={screens} />);
