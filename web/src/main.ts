import "./styles/theme.css";
import { h, replace } from "./dom";

const root = document.getElementById("app");
if (root) replace(root, h("h1", {}, "wem"));
