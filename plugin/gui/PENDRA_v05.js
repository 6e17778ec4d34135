// Pendra (v@PROJECT_VERSION@): the dialog of the Pendra plug-in in Talvern KT.
//
// Talvern KT runs this script from the plug-in folder. The script talks to
// the plug-in only through the host's named parameters: it sets the task's
// parameters, sets "task" and asks the host to run the plug-in once. The
// parameters are exactly those the plug-in's tasks read and write:
//
//   select_fmr_or_dmr  writes "filename", "nr_of_volumes", "display_volume"
//   select_vdm         writes "filename"
//   check              reads  "files" (one path per line)
//   estimate           reads  "file0", "file1", "volume0", "volume1", "rllr",
//                             "use_ic", "use_ssd", "apply_to_input",
//                             "save_derivative", "fast_algorithm",
//                             "use_jacobian", "transport_estimate",
//                             "transport_start", "use_motion", "all_volumes"
//   apply              reads  "vdm", "files", "rllr", "use_jacobian"
//
// Host objects used: KT (parameters and running the plug-in) and
// KT.createDialog (a dialog of labelled controls with change handlers).
// Errors are shown by the plug-in itself in message boxes, progress in the
// log pane.

var Pendra = {
    // The two projects of the estimate: { path, volumes, volume } or null.
    // Index 0 is the AP project (corrected by the map forwards), 1 the PA.
    projects: [null, null],
    // The apply page: one map and the projects to correct with it.
    map: "",
    targets: [],
    dialog: null,

    runTask: function (task) {
        KT.setStringParameter("task", task);
        KT.runPlugin();
    },

    isProject: function (path) {
        return /\.(fmr|dmr)$/.test(path);
    },

    // Lets the user pick a project; returns it, or null when the dialog was
    // cancelled or the file is no project (the volume parameters then keep
    // old values, so they are read only for a project).
    pickProject: function () {
        this.runTask("select_fmr_or_dmr");
        var path = KT.getStringParameter("filename");
        if (!this.isProject(path)) {
            return null;
        }
        return {
            path: path,
            volumes: KT.getIntParameter("nr_of_volumes"),
            // "display_volume" counts from 1; the estimate counts from 0.
            volume: KT.getIntParameter("display_volume") - 1
        };
    },

    chooseEstimateProject: function (index) {
        var project = this.pickProject();
        if (project === null) {
            return;
        }
        this.projects[index] = project;
        var name = index === 0 ? "ap" : "pa";
        this.dialog.setText(name + "File", project.path);
        this.dialog.setRange(name + "Volume", 0, Math.max(project.volumes - 1, 0));
        this.dialog.setValue(name + "Volume", project.volume);
        this.updateButtons();
    },

    flag: function (control) {
        return this.dialog.value(control) ? 1 : 0;
    },

    estimate: function () {
        var ap = this.projects[0], pa = this.projects[1];
        // Check first: every problem with the two files in one message box.
        KT.setStringParameter("files", ap.path + "\n" + pa.path);
        this.runTask("check");

        KT.setStringParameter("file0", ap.path);
        KT.setStringParameter("file1", pa.path);
        KT.setIntParameter("volume0", this.dialog.value("apVolume"));
        KT.setIntParameter("volume1", this.dialog.value("paVolume"));
        KT.setIntParameter("rllr", this.flag("peAlongX"));
        KT.setIntParameter("fast_algorithm", this.flag("fast"));
        KT.setIntParameter("use_ssd", this.dialog.value("measure") === "SSD" ? 1 : 0);
        KT.setIntParameter("use_ic", this.flag("intensityCorrection"));
        KT.setIntParameter("apply_to_input", this.flag("applyToInput"));
        KT.setIntParameter("save_derivative", this.flag("saveDerivative"));
        KT.setIntParameter("use_jacobian", this.flag("jacobian"));
        KT.setIntParameter("transport_estimate", this.flag("transport"));
        KT.setIntParameter("transport_start", this.flag("transportStart"));
        KT.setIntParameter("use_motion", this.flag("motion"));
        KT.setIntParameter("all_volumes", this.flag("allVolumes"));
        this.runTask("estimate");
    },

    chooseMap: function () {
        this.runTask("select_vdm");
        var path = KT.getStringParameter("filename");
        if (path !== "") {
            this.map = path;
            this.dialog.setText("mapFile", path);
        }
        this.updateButtons();
    },

    addTarget: function () {
        var project = this.pickProject();
        if (project !== null) {
            this.targets.push(project.path);
            this.dialog.setText("targets", this.targets.join("\n"));
        }
        this.updateButtons();
    },

    clearTargets: function () {
        this.targets = [];
        this.dialog.setText("targets", "");
        this.updateButtons();
    },

    apply: function () {
        var files = this.targets.join("\n");
        KT.setStringParameter("files", files);
        this.runTask("check");

        KT.setStringParameter("vdm", this.map);
        KT.setStringParameter("files", files);
        KT.setIntParameter("rllr", this.flag("applyPeAlongX"));
        KT.setIntParameter("use_jacobian", this.flag("applyJacobian"));
        this.runTask("apply");
    },

    updateButtons: function () {
        this.dialog.setEnabled("estimate", this.projects[0] !== null && this.projects[1] !== null);
        this.dialog.setEnabled("apply", this.map !== "" && this.targets.length > 0);
        // Intensity correction belongs to the full estimate only, and the
        // Jacobian modulation replaces it. The transport estimate replaces
        // both other algorithms and needs no measure.
        var transport = this.dialog.value("transport");
        var full = !transport && !this.dialog.value("fast");
        this.dialog.setEnabled("fast", !transport);
        this.dialog.setEnabled("transportStart", full);
        this.dialog.setEnabled("intensityCorrection", full && !this.dialog.value("jacobian"));
        this.dialog.setEnabled("measure", full);
        this.dialog.setEnabled("motion", !this.dialog.value("fast") || transport);
    },

    show: function () {
        var self = this;
        var d = KT.createDialog("Pendra (v@PROJECT_VERSION@): EPI distortion correction from an AP/PA pair");
        this.dialog = d;

        d.addGroup("Estimate a displacement map");
        d.addButton("chooseAp", "AP project...", function () { self.chooseEstimateProject(0); });
        d.addLabel("apFile", "(phase encoding anterior to posterior)");
        d.addSpinBox("apVolume", "Volume of AP", 0, 0, 0);
        d.addButton("choosePa", "PA project...", function () { self.chooseEstimateProject(1); });
        d.addLabel("paFile", "(phase encoding posterior to anterior)");
        d.addSpinBox("paVolume", "Volume of PA", 0, 0, 0);
        d.addCheckBox("peAlongX", "Phase encoding left-right (along x)", false);
        d.addCheckBox("transport",
                      "Transport estimate (matches the signal column by column: strong " +
                      "fields, the slab's edges, fast)", true,
                      function () { self.updateButtons(); });
        d.addCheckBox("fast", "Fast algorithm (column-wise estimate only)", false,
                      function () { self.updateButtons(); });
        d.addCheckBox("transportStart",
                      "Full estimate: start from the transport estimate", true);
        d.addChoice("measure", "Similarity measure", ["SSD", "NCC"], "NCC");
        d.addCheckBox("jacobian",
                      "Jacobian modulation (compare and correct with the intensity change " +
                      "of the distortion)", true, function () { self.updateButtons(); });
        d.addCheckBox("intensityCorrection", "Intensity correction", false);
        d.addCheckBox("motion",
                      "Head motion between AP and PA (estimated with the map, not with the " +
                      "fast algorithm)", true);
        d.addCheckBox("allVolumes",
                      "Every volume (aligned and averaged around the chosen ones, unusable " +
                      "volumes are left out)", true);
        d.addCheckBox("applyToInput", "Correct both projects (_undist copies)", false);
        d.addCheckBox("saveDerivative", "Also save the maps' derivatives (_vdmderiv.map)", false);
        d.addButton("estimate", "Check and estimate", function () { self.estimate(); });

        d.addGroup("Apply a saved map");
        d.addButton("chooseMap", "Map (*_vdm.map)...", function () { self.chooseMap(); });
        d.addLabel("mapFile", "");
        d.addButton("addTarget", "Add project...", function () { self.addTarget(); });
        d.addButton("clearTargets", "Clear list", function () { self.clearTargets(); });
        d.addLabel("targets", "");
        d.addCheckBox("applyPeAlongX", "Phase encoding left-right (along x)", false);
        d.addCheckBox("applyJacobian",
                      "Jacobian modulation (restore the intensity of compressed and " +
                      "stretched regions)", true);
        d.addButton("apply", "Check and apply", function () { self.apply(); });

        d.addHelpLink("PendraPluginHelp/index.html");
        this.updateButtons();
        d.show();
    }
};

Pendra.show();
