import "./styles/theme.css";
import "./styles/app.css";
import { App } from "./app/app";

const root = document.getElementById("app");
if (root) new App(root).start();
