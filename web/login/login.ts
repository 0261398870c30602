import "../src/styles/theme.css";
import { h, replace } from "../src/dom";

const root = document.getElementById("login");
if (root) replace(root, h("h1", {}, "wem · sign in"));
